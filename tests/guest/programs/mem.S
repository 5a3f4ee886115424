@ Loads and stores of every width and addressing mode, swaps and block transfers, on the data
@ area (the frame writes it out at the end). r4 is the base, r5 a small index.
    .include "harness.inc"

    .macro BASE offset=512, index=8
    POOL
    ldr r4, =data_area + \offset
    mov r5, #\index
    .endm

    .text
    .arm
tests:
    push {lr}
    ldr r0, =0xA1B2C3D4
    ldr r6, =0x5E6F7081

    @ Words and bytes.
    .irp op, ldr, ldrb, str, strb
    BASE
    \op r0, [r4, #4]
    DUMP
    \op r0, [r4, #-8]
    DUMP
    \op r0, [r4, #12]!
    DUMP
    \op r0, [r4], #-20
    DUMP
    \op r0, [r4, r5]
    DUMP
    \op r0, [r4, -r5]!
    DUMP
    \op r0, [r4, r5, lsl #2]
    DUMP
    \op r0, [r4, -r5, lsr #1]!
    DUMP
    \op r0, [r4], r5, asr #1
    DUMP
    \op r0, [r4], -r5, lsl #3
    DUMP
    \op r0, [r4, r5, ror #0]
    DUMP
    .endr
    @ Bytes at any address (words and halfwords stay aligned: unaligned ones are not compared).
    .irp op, ldrb, strb, ldrsb
    BASE 400, 3
    \op r6, [r4, #1]
    DUMP
    \op r6, [r4, r5]!
    DUMP
    .endr
    @ A loaded base register.
    BASE
    ldr r4, [r4, #4]
    DUMP
    BASE
    ldrb r4, [r4, #-1]
    DUMP

    @ Halfwords, signed loads, doublewords.
    .irp op, ldrh, ldrsh, ldrsb, strh
    BASE 600, 6
    \op r0, [r4, #2]
    DUMP
    \op r0, [r4, #-6]
    DUMP
    \op r0, [r4, #10]!
    DUMP
    \op r0, [r4], #-30
    DUMP
    \op r0, [r4, r5]
    DUMP
    \op r0, [r4, -r5]!
    DUMP
    \op r0, [r4], r5
    DUMP
    .endr
    .irp op, ldrd, strd
    BASE 800, 16
    \op r2, r3, [r4, #8]
    DUMP
    \op r2, r3, [r4, #-16]!
    DUMP
    \op r2, r3, [r4], #24
    DUMP
    \op r2, r3, [r4, r5]
    DUMP
    \op r2, r3, [r4, -r5]!
    DUMP
    .endr

    @ Swaps.
    BASE 300
    ldr r1, =0xCAFEF00D
    swp r0, r1, [r4]
    DUMP
    swpb r2, r1, [r4]
    DUMP
    add r4, r4, #5
    swpb r3, r1, [r4]
    DUMP
    sub r4, r4, #1
    swp r1, r1, [r4]
    DUMP

    @ Block transfers: every mode, with and without write-back.
    ldr r0, =0x10101010
    ldr r1, =0x20202020
    ldr r2, =0x30303030
    ldr r3, =0x40404040
    .irp mode, ia, ib, da, db
    BASE 128
    stm\mode r4, {r0-r3}
    DUMP
    stm\mode r4!, {r1, r3, r5}
    DUMP
    BASE 192
    ldm\mode r4, {r6-r9}
    DUMP
    ldm\mode r4!, {r6, r8, r10, r12}
    DUMP
    BASE 224
    stm\mode r4!, {r4, r5}
    DUMP
    BASE 224
    ldm\mode r4, {r3, r4, r5}
    DUMP
    .endr
    BASE 256
    stmia r4, {r0-r12, lr}
    ldmia r4, {r0-r12}
    DUMP
    pop {pc}
    .ltorg
