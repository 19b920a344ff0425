; The screen: 98 x 67 pixels on the LCD controller behind window C. A pixel is two bytes:
; byte 0 holds red in its low nibble, byte 1 green (high) and blue (low); 0 is the
; brightest level and 15 black.
;
;   rows  1-16  the character's name, double size, in the character's colour
;   row  18     a bar in the character's colour
;   rows 20-27  "FW" and the release (and "USB" in PC mode)
;   rows 29-44  the clock, double size
;   rows 46-53  the lowest button held
;   rows 55-58  one mark per button, lit while held
;   rows 61-66  a bar in the character's colour

LINE_BUF  = $07C0               ; 32 bytes: a text line being built

BG0 = $0E                       ; dark blue background
BG1 = $DB
WHITE0 = $00
WHITE1 = $00
DIM0 = $0A                      ; grey of a button mark not held
DIM1 = $AA

lcd_select:
  lda #LCD_BANK_C
  sta BANK_C_LO
  stz BANK_C_HI
  rts

; Opens the memory window columns z_tmp2..z_tmp3, rows z_tmp4..z_tmp5 for writing.
lcd_window:
  jsr lcd_select
  lda #$75                      ; PageAddressSet
  sta LCD_CMD
  lda z_tmp4
  sta LCD_DATA
  lda z_tmp5
  sta LCD_DATA
  lda #$15                      ; ColumnAddressSet
  sta LCD_CMD
  lda z_tmp2
  sta LCD_DATA
  lda z_tmp3
  sta LCD_DATA
  lda #$5C                      ; WritingToMemory
  sta LCD_CMD
  rts

; Fills the open window with X * 256 + Y pixels (Y not 0) of colour z_fg0/z_fg1.
lcd_fill:
  inx
@loop:
  lda z_fg0
  sta LCD_DATA
  lda z_fg1
  sta LCD_DATA
  dey
  bne @loop
  dex
  bne @loop
  rts

; Clears the whole screen to the background, then switches the display on.
screen_init:
  stz z_tmp2
  lda #97
  sta z_tmp3
  stz z_tmp4
  lda #66
  sta z_tmp5
  jsr lcd_window
  lda #BG0
  sta z_fg0
  lda #BG1
  sta z_fg1
  ldx #>6566                    ; 98 x 67 pixels
  ldy #<6566
  jsr lcd_fill
  lda #$AF                      ; DisplayOn
  sta LCD_CMD
  rts

; A bar of the character's colour over the whole width, rows A..X.
accent_bar:
  sta z_tmp4
  stx z_tmp5
  stz z_tmp2
  lda #97
  sta z_tmp3
  jsr lcd_window
  lda z_accent0
  sta z_fg0
  lda z_accent1
  sta z_fg1
  ; (rows) x 98 pixels
  lda z_tmp5
  sec
  sbc z_tmp4
  tax
  inx
  stx z_tmp0
  stz z_ptr0
  stz z_ptr0 + 1
@rows:
  clc
  lda z_ptr0
  adc #98
  sta z_ptr0
  bcc @next
  inc z_ptr0 + 1
@next:
  dec z_tmp0
  bne @rows
  ldx z_ptr0 + 1
  ldy z_ptr0
  jmp lcd_fill

set_text_background:
  lda #BG0
  sta z_bg0
  lda #BG1
  sta z_bg1
  rts

set_text_accent:
  lda z_accent0
  sta z_fg0
  lda z_accent1
  sta z_fg1
  jmp set_text_background

set_text_white:
  lda #WHITE0
  sta z_fg0
  lda #WHITE1
  sta z_fg1
  jmp set_text_background

; The parts that never change: name, release line and the two bars.
draw_static:
  jsr set_text_accent
  lda #<NAME_BUF
  sta z_ptr0
  lda #>NAME_BUF
  sta z_ptr0 + 1
  lda #1
  sta z_text_x
  sta z_text_y
  lda #2
  sta z_scale
  lda #8
  sta z_width
  jsr draw_text
  ; "FW " + release (+ " USB")
  ldx #0
@fw:
  lda fw_prefix,x
  sta LINE_BUF,x
  inx
  cpx #3
  bne @fw
  ldy #0
@release:
  lda fw_release,y
  beq @release_end
  sta LINE_BUF,x
  inx
  iny
  cpy #10
  bne @release
@release_end:
  lda z_pc_mode
  beq @terminate
  ldy #0
@usb:
  lda usb_suffix,y
  sta LINE_BUF,x
  inx
  iny
  cpy #4
  bne @usb
@terminate:
  stz LINE_BUF,x
  jsr set_text_accent
  jsr line_pointer
  lda #1
  sta z_text_x
  sta z_scale
  lda #20
  sta z_text_y
  lda #16
  sta z_width
  jsr draw_text
  lda #18
  ldx #18
  jsr accent_bar
  lda #61
  ldx #66
  jmp accent_bar

line_pointer:
  lda #<LINE_BUF
  sta z_ptr0
  lda #>LINE_BUF
  sta z_ptr0 + 1
  rts

; A = 0-99 -> X = tens digit, A = ones digit (ASCII).
two_digits:
  ldx #'0'
@tens:
  cmp #10
  bcc @ones
  sbc #10
  inx
  bra @tens
@ones:
  ora #'0'
  rts

; Y = register 0x2E selector: A = that clock field.
rtc_read:
  sty RTC_CTRL
  lda RTC_DATA
  rts

; Redraws the clock when the second moved on.
update_clock:
  ldy #RTC_SECONDS
  jsr rtc_read
  cmp z_last_second
  bne @changed
  rts
@changed:
  sta z_last_second
  jsr two_digits
  stx LINE_BUF + 6
  sta LINE_BUF + 7
  ldy #RTC_MINUTES
  jsr rtc_read
  jsr two_digits
  stx LINE_BUF + 3
  sta LINE_BUF + 4
  ldy #RTC_HOURS
  jsr rtc_read
  jsr two_digits
  stx LINE_BUF + 0
  sta LINE_BUF + 1
  lda #':'
  sta LINE_BUF + 2
  sta LINE_BUF + 5
  stz LINE_BUF + 8
  jsr set_text_white
  jsr line_pointer
  lda #1
  sta z_text_x
  lda #29
  sta z_text_y
  lda #2
  sta z_scale
  lda #8
  sta z_width
  jmp draw_text

; The key line and the button marks from z_buttons_lo/z_buttons_hi.
draw_buttons:
  ldx #0
@key:
  lda key_prefix,x
  sta LINE_BUF,x
  inx
  cpx #4
  bne @key
  lda z_buttons_lo
  sta z_tmp1
  lda z_buttons_hi
  sta z_tmp2
  ora z_tmp1
  bne @held
  lda #'-'
  sta LINE_BUF + 4
  stz LINE_BUF + 5
  bra @draw_key
@held:
  jsr lowest_button
  cmp #12
  bcc @name
  lda #0
@name:
  asl a
  tay
  lda button_names,y
  sta z_ptr1
  lda button_names + 1,y
  sta z_ptr1 + 1
  ldy #0
  ldx #4
@copy:
  lda (z_ptr1),y
  sta LINE_BUF,x
  beq @draw_key
  inx
  iny
  bra @copy
@draw_key:
  jsr set_text_white
  jsr line_pointer
  lda #1
  sta z_text_x
  sta z_scale
  lda #46
  sta z_text_y
  lda #16
  sta z_width
  jsr draw_text
  ; marks: 12 x (6 lit or dim pixels, 2 background), 4 rows
  lda #1
  sta z_tmp2
  lda #96
  sta z_tmp3
  lda #55
  sta z_tmp4
  lda #58
  sta z_tmp5
  jsr lcd_window
  lda #4
  sta z_row
@mark_row:
  ldx #0
@mark:
  cpx #6
  bcs @high
  lda z_buttons_lo
  and bit_table,x
  bra @test
@high:
  lda z_buttons_hi
  and bit_table - 6,x
@test:
  beq @dim
  lda z_accent0
  sta z_fg0
  lda z_accent1
  sta z_fg1
  bra @paint
@dim:
  lda #DIM0
  sta z_fg0
  lda #DIM1
  sta z_fg1
@paint:
  ldy #6
@lit:
  lda z_fg0
  sta LCD_DATA
  lda z_fg1
  sta LCD_DATA
  dey
  bne @lit
  ldy #2
@gap:
  lda #BG0
  sta LCD_DATA
  lda #BG1
  sta LCD_DATA
  dey
  bne @gap
  inx
  cpx #12
  bne @mark
  dec z_row
  bne @mark_row
  rts

; Draws z_width characters of the NUL-terminated text at z_ptr0 (padded with blanks) at
; z_text_x, z_text_y, z_scale times the 6 x 8 cell, colours z_fg and z_bg, as one memory
; window, so the LCD hands out one picture per text.
draw_text:
  ldy #0
  ldx #0
@fetch:
  lda (z_ptr0),y
  beq @pad                      ; Y stays on the terminator: blanks from here on
  iny
  bra @store
@pad:
  lda #' '
@store:
  cmp #' '
  bcc @unknown
  cmp #$80
  bcc @known
@unknown:
  lda #'?'
@known:
  sta TEXT_BUF,x
  ; glyph = font + (c - 32) * 5
  sec
  sbc #' '
  sta z_tmp0
  stz z_tmp1
  asl a
  rol z_tmp1
  asl a
  rol z_tmp1
  clc
  adc z_tmp0
  bcc @no_carry
  inc z_tmp1
  clc
@no_carry:
  adc #<font
  sta GLYPH_LO,x
  lda z_tmp1
  adc #>font
  sta GLYPH_HI,x
  inx
  cpx z_width
  bne @fetch
  ; window: columns x .. x + width * 6 * scale - 1, rows y .. y + 8 * scale - 1
  lda z_width
  asl a
  adc z_width                   ; x 3
  asl a                         ; x 6
  ldx z_scale
  cpx #2
  bne @one
  asl a
@one:
  clc
  adc z_text_x
  dec a
  sta z_tmp3
  lda z_text_x
  sta z_tmp2
  lda z_text_y
  sta z_tmp4
  lda z_scale
  asl a
  asl a
  asl a
  clc
  adc z_text_y
  dec a
  sta z_tmp5
  jsr lcd_window
  lda #1
  sta z_rowmask
  lda #8
  sta z_row
@row:
  lda z_scale
  sta z_rep
@repeat:
  ldx #0
@char:
  lda GLYPH_LO,x
  sta z_ptr1
  lda GLYPH_HI,x
  sta z_ptr1 + 1
  ldy #0
@column:
  lda #0
  cpy #5
  beq @have
  lda (z_ptr1),y
  and z_rowmask
@have:
  sta z_bits
  lda z_scale
  sta z_crep
@pixel:
  lda z_bits
  beq @background
  lda z_fg0
  sta LCD_DATA
  lda z_fg1
  sta LCD_DATA
  bra @pixel_done
@background:
  lda z_bg0
  sta LCD_DATA
  lda z_bg1
  sta LCD_DATA
@pixel_done:
  dec z_crep
  bne @pixel
  iny
  cpy #6
  bne @column
  inx
  cpx z_width
  bne @char
  dec z_rep
  bne @repeat
  asl z_rowmask
  dec z_row
  bne @row
  rts

fw_prefix:  .byte "FW "
usb_suffix: .byte " USB"
key_prefix: .byte "KEY "
bit_table:  .byte $01, $02, $04, $08, $10, $20

button_names:
  .word name_up, name_down, name_left, name_right, name_power, name_menu
  .word name_tl, name_tr, name_bl, name_br, name_action, name_mute
name_up:     .byte "UP", 0
name_down:   .byte "DOWN", 0
name_left:   .byte "LEFT", 0
name_right:  .byte "RIGHT", 0
name_power:  .byte "POWER", 0
name_menu:   .byte "MENU", 0
name_tl:     .byte "TOP LEFT", 0
name_tr:     .byte "TOP RIGHT", 0
name_bl:     .byte "BOTTOM LEFT", 0
name_br:     .byte "BOTTOM RIGHT", 0
name_action: .byte "ACTION", 0
name_mute:   .byte "MUTE", 0
