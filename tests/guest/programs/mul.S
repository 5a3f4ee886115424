@ Multiplies, long multiplies, the DSP multiplies and saturating arithmetic, CLZ: over operand
@ values at the edges of the signed and unsigned ranges, with C and V set to show they stay.
    .include "harness.inc"

    .macro MULTIPLIES
    .irp op, mul, muls
    \op r0, r1, r2
    DUMP
    .endr
    .irp op, mla, mlas
    \op r0, r1, r2, r3
    DUMP
    .endr
    .irp op, umull, umulls, smull, smulls, umlal, umlals, smlal, smlals
    mov r4, r3
    mvn r5, r3
    \op r4, r5, r1, r2
    DUMP
    .endr
    .irp op, smlabb, smlabt, smlatb, smlatt, smlawb, smlawt
    \op r0, r1, r2, r3
    DUMP
    .endr
    .irp op, smulbb, smulbt, smultb, smultt, smulwb, smulwt
    \op r0, r1, r2
    DUMP
    .endr
    .irp op, smlalbb, smlalbt, smlaltb, smlaltt
    mov r4, r3
    mvn r5, r3
    \op r4, r5, r1, r2
    DUMP
    .endr
    .irp op, qadd, qsub, qdadd, qdsub
    \op r0, r1, r2
    DUMP
    .endr
    clz r0, r1
    DUMP
    clz r0, r2
    DUMP
    .endm

    .text
    .arm
tests:
    push {lr}
    .irp a, 0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x12348000, 0x00018001
    .irp b, 0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x8000FFFF, 0x40000000
    SETUP \a, \b, 0x3
    ldr r3, =0x80000001
    MULTIPLIES
    .endr
    .endr
    pop {pc}
    .ltorg
