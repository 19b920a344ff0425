; A game-like load: a full-screen DMA to the LCD 32 times a second, timer 0 pacing sound
; channel 0 at about 15.6 kHz, and the main loop keeping the channel's queue filled while it
; polls the base timer's 32 Hz flag.
.include "st2205u.inc"

.zeropage
phase:  .res 1
frames: .res 2

.code
reset:
  sei
  ldx #$FF
  txs
  stz phase
  stz frames
  stz frames+1
  stz PSG_MODES                 ; all channels PCM
  lda #63
  sta PSG_VOLUME0
  lda #$00                      ; timer 0: reload $F00, prescaler code 0, auto-reload
  sta TIMER0_LO
  lda #$8F
  sta TIMER0_HI
  lda #$00                      ; timer 1: reload $800, prescaler code 1, auto-reload
  sta TIMER1_LO
  lda #$98
  sta TIMER1_HI
  lda #$03
  sta TIMER_ENABLE
  lda #$02                      ; base-timer event bit 1 (32 Hz), polled, no interrupt
  sta BT_ENABLE
  lcd_open_screen
frame:
  dma_picture_to_lcd
  inc frames
  bne wait
  inc frames+1
wait:
  lda PSG_STATUS0               ; bit 5: fewer than 8 samples queued
  and #$20
  beq :+
  ldx #8
fill:
  lda phase
  sta PSG_DATA0
  clc
  adc #17
  sta phase
  dex
  bne fill
: lda BT_FLAGS
  and #$02
  beq wait
  lda #$02
  sta BT_FLAGS
  bra frame

ignore_irq:
  rti

vector_table ignore_irq, ignore_irq, reset
