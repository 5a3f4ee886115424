@ Data processing: every operation with every form of its second operand (register, shifts by
@ an immediate including the 32-bit and RRX forms, shifts by a register of 0, 1, 31, 32, 33 and
@ more, rotated immediates), over operand values at the edges of the flags and with the carry
@ clear and set.
    .include "harness.inc"

    @ Every operation with operand 2 written as `op2`.
    .macro ALL_OPS op2:vararg
    .irp op, and, ands, eor, eors, sub, subs, rsb, rsbs, add, adds, adc, adcs, sbc, sbcs, rsc, rscs, orr, orrs, bic, bics
    \op r0, r1, \op2
    DUMP
    .endr
    .irp op, mov, movs, mvn, mvns
    \op r0, \op2
    DUMP
    .endr
    .irp op, tst, teq, cmp, cmn
    \op r1, \op2
    DUMP
    .endr
    .endm

    .macro IMMEDIATE_SHIFTS
    ALL_OPS r2
    ALL_OPS r2, lsl #1
    ALL_OPS r2, lsl #31
    ALL_OPS r2, lsr #1
    ALL_OPS r2, lsr #32
    ALL_OPS r2, asr #4
    ALL_OPS r2, asr #32
    ALL_OPS r2, ror #1
    ALL_OPS r2, ror #31
    ALL_OPS r2, rrx
    .endm

    .macro REGISTER_SHIFTS
    ALL_OPS r2, lsl r3
    ALL_OPS r2, lsr r3
    ALL_OPS r2, asr r3
    ALL_OPS r2, ror r3
    .endm

    .macro IMMEDIATES
    ALL_OPS #0
    ALL_OPS #0xFF
    ALL_OPS #0x3FC
    ALL_OPS #0xF000000F
    ALL_OPS #0x80000000
    .endm

    .text
    .arm
tests:
    push {lr}
    .irp a, 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF
    .irp b, 0, 0x80000001, 0xFFFFFFFF, 0x7FFFFFFF
    .irp f, 0x2, 0x9
    SETUP \a, \b, \f
    IMMEDIATE_SHIFTS
    .endr
    .endr
    .endr

    .irp r3v, 0, 1, 31, 32, 33, 0x1FF
    POOL
    ldr r3, =\r3v
    .irp ab, 0, 1, 2
    .if \ab == 0
    SETUP 1, 0x80000001, 0x2
    .elseif \ab == 1
    SETUP 0xFFFFFFFF, 0x7FFFFFFF, 0x4
    .else
    SETUP 0x80000000, 0xFFFFFFFF, 0x9
    .endif
    REGISTER_SHIFTS
    .endr
    .endr

    .irp a, 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF
    .irp f, 0x2, 0x9
    SETUP \a, 0, \f
    IMMEDIATES
    .endr
    .endr

    @ The program counter as an operand reads as the instruction's address + 8.
    add r0, pc, #0
    mov r1, pc
    ldr r2, =tests
    sub r0, r0, r2
    sub r1, r1, r2
    DUMP
    pop {pc}
    .ltorg
