; The stand-in firmware, entered from the OTP with flash pages 8-11 in window B.
;
; It shows the character's name and the firmware release in the character's colour, a clock
; from the real-time clock, the buttons held (with a short tone on each press), and sleeps
; with WAI between events. Booted with left and menu held it attaches to USB as a
; mass-storage device serving the page protocol from its own flash.

.setcpu "65C02"
.include "asm/hw.inc"
.import __RAMCODE_LOAD__, __RAMCODE_RUN__

.segment "HEADER"
  jmp start
  .byte FW_MAGIC0, FW_MAGIC1, FW_MAGIC2, FW_MAGIC3
  .byte 0
; The release text, written by the image composer (a NUL-padded text such as "1.09.04").
fw_release:
  .res 16, 0

.segment "CODE"

start:
  sei
  ldx #$FF
  txs
  ; The page programming routine must run from RAM: the flash answers status bytes while
  ; it programs.
  ldx #0
@copy:
  lda __RAMCODE_LOAD__,x
  sta __RAMCODE_RUN__,x
  lda __RAMCODE_LOAD__ + $100,x
  sta __RAMCODE_RUN__ + $100,x
  inx
  bne @copy
  jsr map_font
  jsr load_parameters
  ; Boot-to-PC: left (button 2) and menu (button 5) held at power-on, active low on port 0.
  lda PORT0
  eor #$FF
  and #$24
  cmp #$24
  bne @normal
  lda #1
  sta z_pc_mode
  jsr usb_attach                ; on the bus before the screen is drawn
@normal:
  jsr read_buttons
  stx z_buttons_lo
  sty z_buttons_hi
  jsr screen_init
  jsr draw_static
  jsr draw_buttons
  lda #$FF
  sta z_last_second
  jsr update_clock
  ; Base timer at 64 Hz (flag bit 2) and the port-0 change interrupt; the USB interrupt
  ; (request bit 12) only wakes the CPU while attached.
  lda #$04
  sta BT_ENABLE
  lda #$40 | $20
  sta INT_EN_LO
  lda z_pc_mode
  beq @no_usb_irq
  lda #$10
  sta INT_EN_HI
@no_usb_irq:
  cli

main_loop:
  ; Look for work with interrupts held off, then sleep: an interrupt that became pending
  ; after the checks still ends the WAI, and CLI then serves it.
  sei
  lda z_port_changed
  bne @work
  lda z_tick
  cmp z_last_tick
  bne @work
  lda z_pc_mode
  beq @sleep
  lda USB_EP_STATUS
  and #EP_EP1_OUT_WAIT | EP_EP0_RECEIVED
  bne @work
@sleep:
  wai
@work:
  cli
  lda z_tick
  cmp z_last_tick
  beq @no_tick
  sta z_last_tick
  jsr tone_tick
  jsr update_clock
  jsr check_buttons             ; port 1 has no change interrupt: polled every tick
@no_tick:
  lda z_port_changed
  beq @no_port
  stz z_port_changed
  jsr check_buttons
@no_port:
  lda z_pc_mode
  beq main_loop
  jsr usb_service
  bra main_loop

; Window A shows flash pages 12-13 (font and texts) from here on.
map_font:
  lda #<FONT_BANK_A
  sta BANK_A_LO
  lda #>FONT_BANK_A
  sta BANK_A_HI
  rts

; Copies the character's name and colour from flash page 0.
load_parameters:
  lda #FLASH_BANK_C
  sta BANK_C_LO
  stz BANK_C_HI
  ldx #0
@name:
  lda PARAM_NAME,x
  sta NAME_BUF,x
  inx
  cpx #16
  bne @name
  stz NAME_BUF + 16
  lda PARAM_LCD0
  sta z_accent0
  lda PARAM_LCD1
  sta z_accent1
  rts

; Buttons now: X = buttons 0-7, Y = buttons 8-13 (bit set = pressed).
read_buttons:
  lda PORT0
  eor #$FF
  tax
  lda PORT1
  eor #$FF
  and #$3F
  tay
  rts

; Redraws the button row and the key line when the buttons changed; a new press plays a
; tone whose pitch follows the button.
check_buttons:
  jsr read_buttons
  cpx z_buttons_lo
  bne @changed
  cpy z_buttons_hi
  bne @changed
  rts
@changed:
  ; newly pressed = now AND NOT before
  txa
  pha
  lda z_buttons_lo
  eor #$FF
  sta z_tmp0
  pla
  pha
  and z_tmp0
  sta z_tmp1                    ; new presses 0-7
  tya
  pha
  lda z_buttons_hi
  eor #$FF
  sta z_tmp0
  pla
  and z_tmp0
  sta z_tmp2                    ; new presses 8-13
  sty z_buttons_hi
  pla
  sta z_buttons_lo
  jsr draw_buttons
  lda z_tmp1
  ora z_tmp2
  beq @done
  jsr lowest_button             ; of the new presses
  jsr tone_start
@done:
  rts

; A = index 0-11 of the lowest set bit of z_tmp1 (buttons 0-5) / z_tmp2 (buttons 8-13).
lowest_button:
  ldx #0
  lda z_tmp1
  and #$3F
  bne @scan
  ldx #6
  lda z_tmp2
@scan:
  lsr a
  bcs @found
  inx
  cpx #12
  bne @scan
@found:
  txa
  rts

.include "asm/display.s"
.include "asm/sound.s"
.include "asm/usb.s"
.include "asm/program.s"
.include "asm/font.s"

.segment "PAGE15"
; Release stamp of page 15, written by the image composer.
  .res 16, 0
  .byte "stand-in firmware tables", 0
