; A short square-wave tone on sound channel 0, paced by timer 0 at 8,000 samples a second.

; A = button index 0-11: the half period is 3 to 6 samples (1,333 Hz down to 667 Hz).
tone_start:
  and #3
  tax
  clc
  adc #3
  sta z_tmp3                    ; samples per half period
  lda tone_periods,x
  sta z_tmp4
  stz TIMER_ENABLE
  stz PSG_MODES                 ; every channel PCM, queues emptied, samples at the middle
  lda #63
  sta PSG_VOLUME0
  lda #<$E0C                    ; reload 0xE0C: 500 counts of 2 cycles per sample
  sta TIMER0_LO
  lda #$80 | >$E0C              ; auto-reload, prescaler code 0
  sta TIMER0_HI
@period:
  ldx z_tmp3
@high:
  lda #176
  sta PSG_DATA0
  dex
  bne @high
  ldx z_tmp3
@low:
  lda #80
  sta PSG_DATA0
  dex
  bne @low
  dec z_tmp4
  bne @period
  lda #$01
  sta TIMER_ENABLE
  lda #8                        ; 125 ms of base-timer ticks
  sta z_tone_ticks
  rts

; Every tick: ends the tone when its time is up; the channel reset leaves it at the middle
; level, which is silence.
tone_tick:
  lda z_tone_ticks
  beq @done
  dec z_tone_ticks
  bne @done
  stz TIMER_ENABLE
  stz PSG_MODES
@done:
  rts

; Periods for about 1,100 samples (137 ms), a little longer than the tone lasts.
tone_periods: .byte 183, 137, 110, 91
