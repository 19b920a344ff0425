; OTP of the stand-in firmware: power-on start, the interrupt handlers and the vectors.
;
; The interrupt bank (0x30/0x31) keeps its power-on value, so every interrupt enters through
; the vectors here whatever window B shows; the handlers touch only registers and the zero
; page, never a bank window, so they are safe in the middle of any LCD or flash access of
; the firmware code.

.setcpu "65C02"
.include "asm/hw.inc"

.segment "CODE"

reset:
  sei
  cld
  ldx #$FF
  txs
  ldx #$80                      ; clear the zero page variables
@clear:
  stz $00,x
  inx
  bne @clear
  ; Window B shows this OTP while the code runs, so the switch to the flash code runs from
  ; RAM.
  ldx #trampoline_end - trampoline - 1
@copy:
  lda trampoline,x
  sta TRAMPOLINE,x
  dex
  bpl @copy
  jmp TRAMPOLINE

; Runs at TRAMPOLINE: maps flash pages 8-11 into window B and enters the firmware there,
; unless the flash does not start its code with the magic (erased or foreign flash): then
; the OTP comes back and the machine sleeps.
trampoline:
  lda #CODE_BANK_B
  sta BANK_B_LO
  stz BANK_B_HI
  lda $4003
  cmp #FW_MAGIC0
  bne @foreign
  lda $4004
  cmp #FW_MAGIC1
  bne @foreign
  lda $4005
  cmp #FW_MAGIC2
  bne @foreign
  lda $4006
  cmp #FW_MAGIC3
  bne @foreign
  jmp $4000
@foreign:
  stz BANK_B_LO
  jmp no_firmware
trampoline_end:

; No usable firmware in flash: nothing is enabled, so the machine waits for good.
no_firmware:
  wai
  bra no_firmware

; Base timer (64 Hz): count a tick.
irq_base_timer:
  pha
  lda #$FF
  sta BT_FLAGS                  ; a 1 clears a flag
  lda #$BF
  sta INT_REQ_LO                ; a 0 clears request bit 6
  inc z_tick
  pla
  rti

; A button of port 0 changed.
irq_port0:
  pha
  lda #$DF
  sta INT_REQ_LO
  lda #1
  sta z_port_changed
  pla
  rti

; USB block: gather its events for the firmware and clear them, which ends the request.
irq_usb:
  pha
  lda USB_INT_STATUS            ; the read clears bits 2-0
  ora z_usb_events
  sta z_usb_events
  lda #$38
  sta USB_INT_STATUS            ; a 1 clears bits 5-3
  lda #$EF
  sta INT_REQ_HI                ; request bit 12
  pla
  rti

irq_ignore:
  rti

; States what this OTP is, so that a tool can refuse to put it on a real handheld.
.segment "MARKER"
  .byte "POCKLET TESSARINE STAND-IN IMAGE"

.segment "VECTORS"
  .word irq_ignore              ; $7FDA source 14, clock
  .word irq_ignore              ; $7FDC source 13
  .word irq_ignore              ; $7FDE (request bit 13 does not exist)
  .word irq_usb                 ; $7FE0 source 12, USB
  .repeat 5
  .word irq_ignore              ; $7FE2-$7FEA sources 11-7
  .endrepeat
  .word irq_base_timer          ; $7FEC source 6, base timer
  .word irq_port0               ; $7FEE source 5, port 0 change
  .repeat 5
  .word irq_ignore              ; $7FF0-$7FF8 sources 4-0
  .endrepeat
  .word irq_ignore              ; $7FFA NMI
  .word reset                   ; $7FFC reset
  .word irq_ignore              ; $7FFE IRQ/BRK
