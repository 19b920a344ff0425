; The test picture at flash offset 0: 67 rows of 98 pixels, two bytes each. Byte 0's low
; nibble is red (its high nibble, set to 5 here, is not shown); byte 1 holds green in its
; high nibble and blue in its low nibble.
.segment "DATA"
.repeat 67, row
  .repeat 98, col
    .byte $50 | (col .mod 16)
    .byte ((row .mod 16) << 4) | ((row + col) .mod 16)
  .endrepeat
.endrepeat
