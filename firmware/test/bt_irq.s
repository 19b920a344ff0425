; Counts base-timer interrupts at 32 Hz in `count` (16 bits) and sleeps in WAI between them.
.include "st2205u.inc"

.zeropage
count: .res 2

.code
reset:
  sei
  ldx #$FF
  txs
  stz count
  stz count+1
  lda #$02                      ; base-timer event bit 1: 32 Hz
  sta BT_ENABLE
  lda #$40                      ; source 6
  sta INT_EN_LO
  cli
idle:
  wai
  bra idle

on_base_timer:
  pha
  inc count
  bne :+
  inc count+1
: lda #$FF
  sta BT_FLAGS                  ; writing 1 clears the flags
  lda #$BF
  sta INT_REQ_LO                ; writing 0 clears request bit 6
  pla
  rti

ignore_irq:
  rti

vector_table on_base_timer, ignore_irq, reset
