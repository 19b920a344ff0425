; Boots, draws the flash picture into the LCD by one DMA transfer, sets `done` and idles.
.include "st2205u.inc"

.zeropage
done: .res 1

.code
reset:
  sei
  ldx #$FF
  txs
  stz done
  lcd_open_screen
  dma_picture_to_lcd
  lda #1
  sta done
halt:
  bra halt

ignore_irq:
  rti

vector_table ignore_irq, ignore_irq, reset
