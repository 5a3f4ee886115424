@ Thumb throughout: shifts by immediates, additions and subtractions of every form, the sixteen
@ register operations (shifts by register amounts past the width among them), high-register
@ operations, and loads and stores of every form, the stack operations and block transfers.
    .include "harness.inc"

    .text
    .arm
tests:
    push {lr}
    blx thumb_tests
    pop {pc}

    .thumb
    .thumb_func
thumb_tests:
    push {r4-r7, lr}
    .irp a, 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00000021
    .irp b, 0, 1, 31, 32, 33, 0x80000001, 0xFFFFFFFF
    .irp f, 0x2, 0x9
    .irp op, ands, eors, lsls, lsrs, asrs, adcs, sbcs, rors, tst, negs, cmp, cmn, orrs, muls, bics, mvns
    TSETUP \a, \b, \f
    ldr r3, =\a
    \op r3, r2
    TDUMP
    .endr
    TSETUP \a, \b, \f
    .irp op, adds, subs
    \op r3, r1, r2
    TDUMP
    \op r3, r1, #5
    TDUMP
    .endr
    .endr
    .endr
    .endr

    .irp a, 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00000081
    .irp f, 0x2, 0x9
    TSETUP \a, 0, \f
    lsls r3, r1, #0
    TDUMP
    lsls r3, r1, #1
    TDUMP
    lsls r3, r1, #31
    TDUMP
    lsrs r3, r1, #1
    TDUMP
    lsrs r3, r1, #32
    TDUMP
    asrs r3, r1, #7
    TDUMP
    asrs r3, r1, #32
    TDUMP
    movs r3, #0
    TDUMP
    movs r3, #200
    TDUMP
    cmp r1, #0
    TDUMP
    cmp r1, #255
    TDUMP
    ldr r3, =\a
    adds r3, #255
    TDUMP
    ldr r3, =\a
    subs r3, #1
    TDUMP
    @ High registers.
    mov r8, r1
    mov r9, r2
    add r8, r9
    mov r3, r8
    TDUMP
    cmp r8, r1
    TDUMP
    cmp r1, r8
    TDUMP
    mov r10, r1
    mov r3, r10
    add r3, r8
    TDUMP
    .endr
    .endr

    @ Loads and stores.
    ldr r4, =data_area + 512
    movs r5, #8
    ldr r0, =0xA1B2C3D4
    .irp op, ldr, ldrb, ldrh, str, strb, strh
    b 1f
    .ltorg
1:
    .ifc \op, ldr
    \op r1, [r4, #124]
    .else
    .ifc \op, str
    \op r0, [r4, #124]
    .else
    .ifc \op, ldrh
    \op r1, [r4, #62]
    .else
    .ifc \op, strh
    \op r0, [r4, #62]
    .else
    .ifc \op, ldrb
    \op r1, [r4, #31]
    .else
    \op r0, [r4, #31]
    .endif
    .endif
    .endif
    .endif
    .endif
    TDUMP
    .endr
    .irp op, str, strh, strb, ldrsb, ldr, ldrh, ldrb, ldrsh
    \op r0, [r4, r5]
    TDUMP
    adds r5, #8
    .endr
    ldr r1, literal
    TDUMP
    add r2, pc, #8
    add r3, sp, #12
    ldr r6, =thumb_tests
    subs r2, r2, r6
    TDUMP

    @ Stack operations.
    mov r6, sp
    ldr r3, =data_area + 1000
    mov sp, r3
    ldr r0, =0x11111111
    ldr r1, =0x22222222
    ldr r2, =0x33333333
    push {r0, r2}
    TDUMP
    push {r0-r2, lr}
    TDUMP
    str r1, [sp, #8]
    ldr r3, [sp, #4]
    TDUMP
    pop {r3, r5}
    TDUMP
    add sp, #16
    sub sp, #8
    pop {r1}
    TDUMP
    mov sp, r6

    @ Block transfers.
    ldr r4, =data_area + 64
    stmia r4!, {r0-r2}
    TDUMP
    subs r4, #12
    ldmia r4!, {r5-r7}
    TDUMP
    subs r4, #8
    ldmia r4, {r3, r4}
    TDUMP
    pop {r4-r7, pc}
    .balign 4
literal:
    .word 0x5A5A0FF0
    .ltorg
