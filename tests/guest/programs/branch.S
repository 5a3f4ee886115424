@ Branches and interworking: every condition against every combination of flags in ARM and
@ Thumb, branch with link, BX and BLX to both states, loads of the program counter (LDR, LDM,
@ POP) that change state, Thumb long branches, and the program counter as an operand.
    .include "harness.inc"

    .text
    .arm
tests:
    push {lr}
    @ ARM conditions: r0 = 1 when the branch was taken.
    .irp f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    msr cpsr_f, #(\f << 28)
    .irp cond, eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le
    mov r0, #0
    b\cond 1f
    b 2f
1:  mov r0, #1
2:  DUMP
    .endr
    .endr

    @ Conditional execution of a data-processing instruction and of a store.
    ldr r4, =data_area + 16
    .irp f, 0x0, 0x6, 0x9, 0xF
    msr cpsr_f, #(\f << 28)
    mov r0, #0
    addgt r0, r0, #3
    strle r0, [r4], #4
    DUMP
    .endr

    @ BL, BX, BLX to ARM and Thumb code.
    bl arm_leaf
    DUMP
    blx thumb_leaf
    DUMP
    ldr r3, =thumb_leaf + 1
    blx r3
    DUMP
    ldr r3, =arm_leaf
    blx r3
    DUMP
    adr lr, 3f
    ldr r3, =thumb_leaf + 1
    bx r3
3:  DUMP

    @ Loads of the program counter that change state.
    ldr r5, =thumb_back_to_arm + 1
    push {r5}
    adr lr, 4f
    ldr pc, [sp], #4
4:  DUMP
    adr lr, 5f
    ldr r5, =thumb_leaf + 1
    push {r5}
    ldmia sp!, {pc}
5:  DUMP
    mov r0, pc
    ldr r1, =tests
    sub r0, r0, r1
    DUMP

    @ Into Thumb for the Thumb branches.
    blx thumb_branches
    DUMP
    pop {pc}
    .ltorg

arm_leaf:
    add r0, r0, #100
    mov r1, lr
    bx lr

    .thumb
    .thumb_func
thumb_leaf:
    adds r0, #7
    mov r1, lr
    bx lr

    .thumb_func
thumb_back_to_arm:
    movs r2, #42
    bx lr

    .thumb_func
thumb_branches:
    push {r4-r7, lr}
    @ Thumb conditions.
    .irp f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    ldr r0, =(\f << 28)
    blx set_flags
    .irp cond, eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le
    movs r3, #0
    b\cond 1f
    b 2f
1:  movs r3, #1
2:  TDUMP
    .endr
    b 3f
    .ltorg
3:
    .endr

    @ BL, BLX to both states, BX to ARM, POP of the program counter.
    bl thumb_leaf
    TDUMP
    blx arm_leaf
    TDUMP
    ldr r3, =arm_leaf
    blx r3
    TDUMP
    ldr r3, =thumb_leaf + 1
    blx r3
    TDUMP
    adr r3, 4f
    .balign 4
    bx pc
    nop
    .arm
    add r0, r0, #1
    add r3, r3, #1
    bx r3
    .thumb
    .balign 4
4:  TDUMP
    ldr r3, =5f + 1
    push {r3}
    pop {pc}
5:  TDUMP
    @ High-register operations with the program counter.
    mov r0, pc
    add r1, pc
    ldr r2, =thumb_branches
    subs r0, r0, r2
    subs r1, r1, r2
    TDUMP
    ldr r3, =6f
    mov r8, r3
    mov r9, lr
    mov pc, r8
    nop
    nop
6:  mov r0, r8
    mov r1, r9
    TDUMP
    pop {r4-r7, pc}
    .ltorg
