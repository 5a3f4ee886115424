@ A stand-in for the recogniser's overlay 6: three Thumb routines at the recogniser's addresses
@ and the three words they answer, which a test may change in the overlay's bytes.
@ Linked at 0x216AA00 (recogniser_fixture.hpp names the words' places).
    .syntax unified
    .thumb
    .text

work_size:
    .word 64
init_result:
    .word 0
recognise_result:
    .word 0

    @ 0x216AA38: the work buffer's size.
    .org 0x216AA38 - 0x216AA00
    .thumb_func
get_work_size:
    ldr r0, =work_size
    ldr r0, [r0]
    bx lr
    .ltorg

    @ 0x216C870: initialisation, on the parameter block (r0); answers its word.
    .org 0x216C870 - 0x216AA00
    .thumb_func
initialise:
    ldr r0, =init_result
    ldr r0, [r0]
    bx lr
    .ltorg

    @ 0x216C8A4: recognition, on (parameters, settings, header, output, work area); the fifth
    @ argument lies on the stack. Writes the five addresses and the header's stroke count into
    @ the output as u16 halves, low half first, and answers its word.
    .org 0x216C8A4 - 0x216AA00
    .thumb_func
recognise:
    push {r4, r5, lr}
    ldr r4, [sp, #12]
    strh r0, [r3, #0]
    lsrs r5, r0, #16
    strh r5, [r3, #2]
    strh r1, [r3, #4]
    lsrs r5, r1, #16
    strh r5, [r3, #6]
    strh r2, [r3, #8]
    lsrs r5, r2, #16
    strh r5, [r3, #10]
    strh r3, [r3, #12]
    lsrs r5, r3, #16
    strh r5, [r3, #14]
    strh r4, [r3, #16]
    lsrs r5, r4, #16
    strh r5, [r3, #18]
    ldr r4, [r2]
    strh r4, [r3, #20]
    lsrs r5, r4, #16
    strh r5, [r3, #22]
    ldr r0, =recognise_result
    ldr r0, [r0]
    pop {r4, r5, pc}
    .ltorg
