; Erasing and programming one flash page. This runs from RAM with interrupts off: while the
; flash erases or programs, every read of it answers status bytes, so no code or data may be
; fetched from it. Window A is on flash offset 0 for the command cycles at 0xAAA and 0x555,
; window C on the page itself.

.segment "RAMCODE"

; Writes the 4096 bytes at PAGE_BUF into page z_write_page and reads them back:
; z_pg_result 0 when the page holds them, 1 otherwise.
flash_program_page:
  lda z_write_page + 1          ; bank 0x40 + page / 8
  lsr a
  lda z_write_page
  ror a
  lsr a
  lsr a
  clc
  adc #FLASH_BANK_C
  sta BANK_C_LO
  stz BANK_C_HI
  lda z_write_page              ; address 0x8000 + (page mod 8) x 4096
  and #7
  asl a
  asl a
  asl a
  asl a
  ora #$80
  sta z_pg_dst + 1
  stz z_pg_dst
  lda #<CMD_BANK_A
  sta BANK_A_LO
  lda #>CMD_BANK_A
  sta BANK_A_HI
  ; sector erase: AA, 55, 80, AA, 55, then 0x50 at the sector
  lda #$AA
  sta $2AAA
  lda #$55
  sta $2555
  lda #$80
  sta $2AAA
  lda #$AA
  sta $2AAA
  lda #$55
  sta $2555
  lda #$50
  sta (z_pg_dst)
@erase_busy:                    ; bit 6 toggles between reads until the erase is done
  lda (z_pg_dst)
  and #$40
  sta z_pg_tmp
  lda (z_pg_dst)
  and #$40
  cmp z_pg_tmp
  bne @erase_busy
  lda #<PAGE_BUF
  sta z_pg_src
  lda #>PAGE_BUF
  sta z_pg_src + 1
  ldx #16
  ldy #0
@byte:
  lda (z_pg_src),y
  cmp #$FF                      ; an erased byte already reads 0xFF
  beq @next
  lda #$AA
  sta $2AAA
  lda #$55
  sta $2555
  lda #$A0
  sta $2AAA
  lda (z_pg_src),y
  sta (z_pg_dst),y
@program_busy:
  lda (z_pg_dst),y
  and #$40
  sta z_pg_tmp
  lda (z_pg_dst),y
  and #$40
  cmp z_pg_tmp
  bne @program_busy
@next:
  iny
  bne @byte
  inc z_pg_src + 1
  inc z_pg_dst + 1
  dex
  bne @byte
  ; Back to the page start; reading two different bytes ends the status answers.
  lda z_pg_dst + 1
  sec
  sbc #$10
  sta z_pg_dst + 1
  lda #>PAGE_BUF
  sta z_pg_src + 1
  ldy #1
  lda (z_pg_dst),y
  lda (z_pg_dst)
  stz z_pg_result
  ldx #16
  ldy #0
@verify:
  lda (z_pg_src),y
  cmp (z_pg_dst),y
  bne @bad
  iny
  bne @verify
  inc z_pg_src + 1
  inc z_pg_dst + 1
  dex
  bne @verify
  bra @done
@bad:
  lda #1
  sta z_pg_result
@done:
  lda #<FONT_BANK_A
  sta BANK_A_LO
  lda #>FONT_BANK_A
  sta BANK_A_HI
  rts

.segment "CODE"
