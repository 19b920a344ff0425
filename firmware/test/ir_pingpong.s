; Infrared ping-pong between two handhelds. Held action button (port 1 bit 4, active low) at
; power-on: this side pings; otherwise it answers.
;
; Pinging side: sends a burst of 3 LED pulses, switches its receiver on for a 45 ms window and
; counts pulses; 5 pulses is an answer. Then it switches the receiver off, waits 400 ms with the
; LED dark and pings again; three answered pings are success.
; Answering side: listens with its receiver always on; every burst of 3 pulses is answered at
; once with a burst of 5.
; Either side shows success by filling the screen green; until then it is grey.
;
; LED: the infrared carrier, lit while timer 0 runs and register $3A bit 0 is set.
; Receiver: enabled while port 1 bit 6 (an output here) is high; port 4 bit 1 reads 0 while
; light arrives.
.include "st2205u.inc"

PORT1       = $01
PORT4       = $04
PORT1_DIR   = $09
IR_CARRIER  = $3A
RX_ENABLE   = $40
ACTION      = $10

PING_PULSES = 3
PONG_PULSES = 5
PULSE_UNITS = 5                 ; 5 x 40 us = 200 us lit, then as long dark
QUIET_PAGES = 1                 ; a burst ends after 256 quiet passes (about 1.5 ms)
WINDOW      = 10000             ; listen passes (4.5 us each while dark) in the window: about 45 ms
ROUNDS      = 3                 ; answered pings the pinging side needs

.zeropage
pulses:   .res 1
count:    .res 1
prev:     .res 1
quiet:    .res 2
timeout:  .res 2
forever:  .res 1
colour:   .res 2
dcount:   .res 1
success:  .res 1                ; 1 once this side has seen the exchange through
answered: .res 1                ; answered pings so far (pinging side)

.code
reset:
  sei
  ldx #$FF
  txs
  stz success
  stz IR_CARRIER                ; LED dark
  lda #$00                      ; timer 0: reload $F00, prescaler code 0, auto-reload
  sta TIMER0_LO
  lda #$8F
  sta TIMER0_HI
  lda #$01
  sta TIMER_ENABLE              ; timer 0 runs: the carrier follows register $3A bit 0
  lda #RX_ENABLE
  sta PORT1_DIR                 ; receiver enable is an output (latch high: enabled)
  lda #$08                      ; grey: every channel at level 8
  sta colour
  lda #$88
  sta colour+1
  jsr fill_screen
  lda PORT1
  and #ACTION
  beq pinger

; ---- answering side ---------------------------------------------------------------------
ponger:
  lda #1
  sta forever
pong_loop:
  jsr listen
  cmp #PING_PULSES
  bne pong_loop
  lda #PONG_PULSES
  jsr send_burst
  lda success
  bne pong_loop
  jsr show_success
  bra pong_loop

; ---- pinging side -----------------------------------------------------------------------
pinger:
  stz forever
  stz answered
  stz PORT1                     ; receiver off while sending
ping_loop:
  lda #PING_PULSES
  jsr send_burst
  lda #RX_ENABLE
  sta PORT1                     ; receiver on: the window opens
  lda #<WINDOW
  sta timeout
  lda #>WINDOW
  sta timeout+1
  jsr listen
  cmp #PONG_PULSES
  bne ping_again
  inc answered
  lda answered
  cmp #ROUNDS
  beq pinged
ping_again:
  stz PORT1                     ; receiver off, LED dark, then the next ping
  lda #200
  jsr delay_ms
  lda #200
  jsr delay_ms
  bra ping_loop
pinged:
  jsr show_success
halt:
  bra halt

show_success:
  lda #1
  sta success
  lda #$0F                      ; green: red and blue at level 15 (dark), green at 0 (full)
  sta colour
  lda #$0F
  sta colour+1
  jmp fill_screen

; Counts light pulses until the burst has been quiet for QUIET_PAGES x 256 passes after its
; first pulse, or until `timeout` passes have gone by (unless `forever`). Returns the count in A.
listen:
  stz count
  lda #$02
  sta prev                      ; dark
  stz quiet
  stz quiet+1
listen_pass:
  lda PORT4
  and #$02
  cmp prev
  beq listen_steady
  sta prev
  stz quiet
  stz quiet+1
  cmp #0
  bne listen_tick               ; the light went out
  inc count                     ; the light came on
  bra listen_tick
listen_steady:
  lda count
  beq listen_tick
  inc quiet
  bne :+
  inc quiet+1
: lda quiet+1
  cmp #QUIET_PAGES
  bcs listen_done
listen_tick:
  lda forever
  bne listen_pass
  lda timeout
  bne :+
  lda timeout+1
  beq listen_done
  dec timeout+1
: dec timeout
  bra listen_pass
listen_done:
  lda count
  rts

; A pulses of 200 us lit and 200 us dark.
send_burst:
  sta pulses
: lda #1
  sta IR_CARRIER
  ldy #PULSE_UNITS
  jsr delay_units
  stz IR_CARRIER
  ldy #PULSE_UNITS
  jsr delay_units
  dec pulses
  bne :-
  rts

; Y x 40 us (64 x 5 cycles at 8 MHz).
delay_units:
: ldx #64
: dex
  bne :-
  dey
  bne :--
  rts

; A x about 1 ms.
delay_ms:
  sta dcount
: ldy #25
  jsr delay_units
  dec dcount
  bne :-
  rts

; The whole screen in `colour` (two bytes a pixel: red nibble, then green and blue nibbles).
fill_screen:
  lcd_open_screen
  lda #$5C                      ; WritingToMemory
  sta LCD_CMD
  ldy #67
fill_row:
  ldx #98
fill_pixel:
  lda colour
  sta LCD_DATA
  lda colour+1
  sta LCD_DATA
  dex
  bne fill_pixel
  dey
  bne fill_row
  rts

ignore_irq:
  rti

vector_table ignore_irq, ignore_irq, reset
