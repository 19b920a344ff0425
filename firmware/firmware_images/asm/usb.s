; USB mass storage over the bulk-only transport on endpoint 1, serving the page protocol:
;
;   sector 0    identification: flash bytes 0-511 ("SITRONIX" at 43, "TM" at 51)
;   sector 49   command blocks: 0x80 begin, 0x81 end, 0x28 + page (read page),
;               0x2A + page + length 4096 (write page), numbers big-endian
;   sector 51   the 4096 bytes of the page to write
;   sector 88   4 header bytes (0, 0, page high, page low), then the chosen page
;
; Other sectors read as the flash at sector x 512; writes to them are refused, so nothing but
; the page protocol changes the flash. Every wait for the host sleeps with WAI and gives up
; after four seconds, so a host that goes away never stops the clock and the buttons.

REPLY_BUF = REPLY_AREA
WAIT_TICKS = 255                ; 4 s of 64 Hz ticks

usb_attach:
  stz z_usb_events
  lda #$80 | $07                ; buffer window on; EP0, EP1 OUT and EP1 IN events
  sta USB_IEN
  lda #$84                      ; enable and attach
  sta USB_CON
  rts

; Waits until USB_EP_STATUS AND A is not 0. Carry set: the host did not come in time.
usb_wait:
  sta z_tmp0
  lda z_tick
  sta z_tmp1
@check:
  sei
  lda USB_EP_STATUS
  and z_tmp0
  bne @ready
  lda z_tick
  sec
  sbc z_tmp1
  cmp #WAIT_TICKS
  bcs @late
  wai
  cli
  bra @check
@ready:
  cli
  clc
  rts
@late:
  cli
  sec
  rts

usb_service:
  lda USB_EP_STATUS
  and #EP_EP0_RECEIVED
  beq @no_ep0
  jsr ep0_request
@no_ep0:
  lda USB_EP_STATUS
  and #EP_EP1_OUT_WAIT
  beq @done
  jsr bot_command
@done:
  rts

; Control endpoint: the two mass-storage class requests; anything else is stalled.
ep0_request:
  lda USB_EP0_CTRL
  and #$04                      ; a SETUP packet (not EP0 OUT data)
  beq @release
  lda USB_EP0_AREA
  and #$60
  cmp #$20                      ; class request
  bne @stall
  lda USB_EP0_AREA + 1
  cmp #$FE                      ; Get Max LUN: one byte, 0
  beq @max_lun
  cmp #$FF                      ; Bulk-Only Mass Storage Reset
  beq @reset
@stall:
  lda #$80
  sta USB_EP0_CTRL
  bra @release
@max_lun:
  stz USB_EP0_IN
  lda #EP_EP0_IN_FREE           ; arms the EP0 IN packet
  sta USB_EP_STATUS
  bra @release
@reset:
  stz z_read_valid
  stz z_write_valid
  lda #$20                      ; zero-length status packet
  sta USB_EP0_CTRL
@release:
  lda #EP_EP0_RECEIVED
  sta USB_EP_STATUS
  rts

; Not a command block wrapper: the packet is dropped.
bot_drop:
  lda #EP_EP1_OUT_WAIT
  sta USB_EP_STATUS
  rts

; One command block wrapper waiting in the EP1 OUT buffer.
bot_command:
  lda USB_OUT_LENGTH
  cmp #31
  bne bot_drop
  ldx #3
@signature:
  lda USB_EP1_OUT,x
  cmp cbw_signature,x
  bne bot_drop
  dex
  bpl @signature
  ldx #3
@fields:
  lda USB_EP1_OUT + 4,x
  sta z_tag,x
  lda USB_EP1_OUT + 8,x
  sta z_len,x
  dex
  bpl @fields
  lda USB_EP1_OUT + 12
  sta z_flags
  lda USB_EP1_OUT + 15
  sta z_op
  lda USB_EP1_OUT + 17
  sta z_lba + 3
  lda USB_EP1_OUT + 18
  sta z_lba + 2
  lda USB_EP1_OUT + 19
  sta z_lba + 1
  lda USB_EP1_OUT + 20
  sta z_lba
  lda #EP_EP1_OUT_WAIT          ; hands the buffer back
  sta USB_EP_STATUS
  stz z_status
  stz z_prefix_left
  stz z_prefix_idx
  stz z_src_left
  stz z_src_left + 1
  stz z_src_left + 2
  stz z_dst_left
  stz z_dst_left + 1
  lda z_op
  cmp #$28
  bne @not_read
  jsr scsi_read
  bra @data
@not_read:
  cmp #$2A
  bne @not_write
  jmp scsi_write
@not_write:
  cmp #$00                      ; TEST UNIT READY
  beq @data
  cmp #$12
  bne @not_inquiry
  jsr scsi_inquiry
  bra @data
@not_inquiry:
  cmp #$25
  bne @not_capacity
  jsr scsi_capacity
  bra @data
@not_capacity:
  cmp #$03                      ; REQUEST SENSE: no sense data (zeros)
  beq @data
  lda #1                        ; anything else fails; its data stage carries zeros
  sta z_status
@data:
  lda z_flags
  bmi @to_host
  jsr receive_stream
  bcs @gone
  bra @status
@to_host:
  jsr send_stream
  bcs @gone
@status:
  jmp send_csw
@gone:
  rts


cbw_signature: .byte "USBC"
csw_signature: .byte "USBS"

; READ(10): sector 88 after a read-page command block streams that page; any other sector
; below 4096 streams the flash from sector x 512 on.
scsi_read:
  lda z_lba + 3
  ora z_lba + 2
  ora z_lba + 1
  bne @plain
  lda z_lba
  cmp #88
  bne @plain
  lda z_read_valid
  beq @plain
  stz REPLY_BUF
  stz REPLY_BUF + 1
  lda z_read_page + 1
  sta REPLY_BUF + 2
  lda z_read_page
  sta REPLY_BUF + 3
  lda #4
  sta z_prefix_left
  ; page p: bank 0x40 + p / 8, address 0x8000 + (p mod 8) x 4096
  lda z_read_page + 1
  lsr a
  lda z_read_page
  ror a
  lsr a
  lsr a
  clc
  adc #FLASH_BANK_C
  sta z_src_bank
  lda z_read_page
  and #7
  asl a
  asl a
  asl a
  asl a
  ora #$80
  sta z_src_ptr + 1
  stz z_src_ptr
  stz z_src_left
  lda #$10                      ; 4096 bytes
  sta z_src_left + 1
  rts
@plain:
  lda z_lba + 3
  ora z_lba + 2
  bne @nothing
  lda z_lba + 1
  cmp #$10                      ; sector 4096 and above: past the flash
  bcs @nothing
  ; offset = sector x 512: bank 0x40 + sector / 64, address 0x8000 + (sector mod 64) x 512
  lda z_lba + 1
  asl a
  asl a
  sta z_tmp0
  lda z_lba
  lsr a
  lsr a
  lsr a
  lsr a
  lsr a
  lsr a
  ora z_tmp0
  clc
  adc #FLASH_BANK_C
  sta z_src_bank
  lda z_lba
  and #$3F
  asl a
  ora #$80
  sta z_src_ptr + 1
  stz z_src_ptr
  ; bytes left = 0x200000 - offset; offset bytes: 0, (s << 1) low, (s << 1) high
  lda z_lba
  asl a
  sta z_tmp0
  lda z_lba + 1
  rol a
  sta z_tmp1
  stz z_src_left
  sec
  lda #0
  sbc z_tmp0
  sta z_src_left + 1
  lda #$20
  sbc z_tmp1
  sta z_src_left + 2
@nothing:
  rts

; INQUIRY: a direct-access, removable device.
scsi_inquiry:
  ldx #35
@copy:
  lda inquiry_data,x
  sta REPLY_BUF,x
  dex
  bpl @copy
  lda #36
  sta z_prefix_left
  rts

; READ CAPACITY(10): last sector 4095, 512-byte sectors.
scsi_capacity:
  ldx #7
@copy:
  lda capacity_data,x
  sta REPLY_BUF,x
  dex
  bpl @copy
  lda #8
  sta z_prefix_left
  rts

inquiry_data:
  .byte $00, $80, $02, $02, 31, 0, 0, 0
  .byte "POCKLET "
  .byte "STAND-IN FLASH  "
  .byte "1.00"
capacity_data:
  .byte $00, $00, $0F, $FF, $00, $00, $02, $00

; WRITE(10): sector 49 takes a command block, sector 51 the page of a write-page command.
scsi_write:
  lda z_lba + 3
  ora z_lba + 2
  ora z_lba + 1
  bne @refuse
  lda z_lba
  cmp #49
  beq @command
  cmp #51
  bne @refuse
  lda z_write_valid
  beq @refuse
  lda #<PAGE_BUF
  sta z_dst_ptr
  lda #>PAGE_BUF
  sta z_dst_ptr + 1
  lda #$10                      ; 4096 bytes
  sta z_dst_left + 1
  jsr receive_stream
  bcs @gone
  stz z_write_valid
  lda z_dst_left
  ora z_dst_left + 1
  bne @short
  sei
  jsr flash_program_page
  cli
  lda z_pg_result
  sta z_status
  jmp send_csw
@short:
  lda #1
  sta z_status
  jmp send_csw
@command:
  lda #<CMD_BUF
  sta z_dst_ptr
  lda #>CMD_BUF
  sta z_dst_ptr + 1
  lda #64
  sta z_dst_left
  jsr receive_stream
  bcs @gone
  jsr page_command
  jmp send_csw
@refuse:
  lda #1
  sta z_status
  jsr receive_stream            ; the data is taken and dropped
  bcs @gone
  jmp send_csw
@gone:
  rts

; The command block in CMD_BUF.
page_command:
  lda CMD_BUF
  cmp #$28
  beq @read
  cmp #$2A
  beq @write
  cmp #$80
  beq @clear
  cmp #$81
  bne @done
@clear:
  stz z_read_valid
  stz z_write_valid
@done:
  rts
@read:
  stz z_read_valid
  jsr command_page
  bcs @done
  sta z_read_page
  stx z_read_page + 1
  lda #1
  sta z_read_valid
  rts
@write:
  stz z_write_valid
  jsr command_page
  bcs @done
  sta z_write_page
  stx z_write_page + 1
  lda CMD_BUF + 5               ; the length must be 4096
  ora CMD_BUF + 6
  ora CMD_BUF + 8
  bne @done
  lda CMD_BUF + 7
  cmp #$10
  bne @done
  lda #1
  sta z_write_valid
  rts

; The big-endian page number at CMD_BUF + 1: A low, X high; carry set when it is 512 or more.
command_page:
  lda CMD_BUF + 1
  ora CMD_BUF + 2
  bne @bad
  ldx CMD_BUF + 3
  cpx #2
  bcs @bad
  lda CMD_BUF + 4
  clc
  rts
@bad:
  sec
  rts

; Sends z_len bytes to the host in packets of 64: reply bytes first, then flash bytes, then
; zeros. Carry set when the host stopped taking packets.
send_stream:
@packet:
  lda z_len
  ora z_len + 1
  ora z_len + 2
  ora z_len + 3
  bne @more
  clc
  rts
@more:
  lda z_len + 1
  ora z_len + 2
  ora z_len + 3
  bne @full
  lda z_len
  cmp #64
  bcc @have
@full:
  lda #64
@have:
  sta z_packet
  lda #EP_EP1_IN_FREE
  jsr usb_wait
  bcc @free
  rts
@free:
  lda z_src_bank
  sta BANK_C_LO
  stz BANK_C_HI
  ldx #0
@byte:
  jsr next_byte
  sta USB_EP1_IN,x
  inx
  cpx z_packet
  bne @byte
  lda #EP_EP1_IN_FREE           ; arms the packet
  sta USB_EP_STATUS
  sec
  lda z_len
  sbc z_packet
  sta z_len
  lda z_len + 1
  sbc #0
  sta z_len + 1
  lda z_len + 2
  sbc #0
  sta z_len + 2
  lda z_len + 3
  sbc #0
  sta z_len + 3
  jmp @packet

; The next byte of the reply (keeps X).
next_byte:
  lda z_prefix_left
  beq @flash
  dec z_prefix_left
  ldy z_prefix_idx
  inc z_prefix_idx
  lda REPLY_BUF,y
  rts
@flash:
  lda z_src_left
  ora z_src_left + 1
  ora z_src_left + 2
  beq @zero
  lda z_src_left
  bne @low
  lda z_src_left + 1
  bne @mid
  dec z_src_left + 2
@mid:
  dec z_src_left + 1
@low:
  dec z_src_left
  lda (z_src_ptr)
  inc z_src_ptr
  bne @same
  inc z_src_ptr + 1
  bne @same
  pha                           ; past 0xFFFF: the next 32 KiB bank
  lda #$80
  sta z_src_ptr + 1
  inc z_src_bank
  lda z_src_bank
  sta BANK_C_LO
  pla
@same:
  rts
@zero:
  lda #0
  rts

; Takes z_len bytes from the host; the first z_dst_left go to z_dst_ptr, the rest are
; dropped. Carry set when the host stopped sending.
receive_stream:
@packet:
  lda z_len
  ora z_len + 1
  ora z_len + 2
  ora z_len + 3
  bne @more
  clc
  rts
@more:
  lda #EP_EP1_OUT_WAIT
  jsr usb_wait
  bcc @arrived
  rts
@arrived:
  lda USB_OUT_LENGTH
  sta z_packet
  ldx #0
@byte:
  cpx z_packet
  beq @taken
  lda z_dst_left
  ora z_dst_left + 1
  beq @skip
  lda USB_EP1_OUT,x
  sta (z_dst_ptr)
  inc z_dst_ptr
  bne @count
  inc z_dst_ptr + 1
@count:
  lda z_dst_left
  bne @low
  dec z_dst_left + 1
@low:
  dec z_dst_left
@skip:
  inx
  bra @byte
@taken:
  lda #EP_EP1_OUT_WAIT          ; hands the buffer back
  sta USB_EP_STATUS
  ; z_len -= packet, stopping at 0
  sec
  lda z_len
  sbc z_packet
  sta z_tmp2
  lda z_len + 1
  sbc #0
  sta z_tmp3
  lda z_len + 2
  sbc #0
  sta z_tmp4
  lda z_len + 3
  sbc #0
  sta z_tmp5
  bcc @all
  ldx #3
@store:
  lda z_tmp2,x
  sta z_len,x
  dex
  bpl @store
  bra @packet
@all:
  stz z_len
  stz z_len + 1
  stz z_len + 2
  stz z_len + 3
  clc
  rts

; The command status wrapper: tag, residue (bytes not moved), status.
send_csw:
  lda #EP_EP1_IN_FREE
  jsr usb_wait
  bcs @gone
  ldx #3
@fields:
  lda csw_signature,x
  sta USB_EP1_IN,x
  lda z_tag,x
  sta USB_EP1_IN + 4,x
  lda z_len,x
  sta USB_EP1_IN + 8,x
  dex
  bpl @fields
  lda z_status
  sta USB_EP1_IN + 12
  lda #EP_EP1_IN_FREE
  sta USB_EP_STATUS
@gone:
  rts
