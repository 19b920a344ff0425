; A busy loop of ordinary instructions: zero-page arithmetic, indexing and branches.
.include "st2205u.inc"

.zeropage
counter: .res 2
table:   .res 16

.code
reset:
  sei
  ldx #$FF
  txs
  stz counter
  stz counter+1
loop:
  inc counter
  bne :+
  inc counter+1
: lda counter
  and #$0F
  tax
  lda table,x
  clc
  adc counter+1
  sta table,x
  ldy #4
: dey
  bne :-
  bra loop

ignore_irq:
  rti

vector_table ignore_irq, ignore_irq, reset
