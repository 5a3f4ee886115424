@ Entry of the compiled guest programs: a stack, main, and the exit system call with its result.
    .syntax unified
    .arm
    .global _start
    .type _start, %function
_start:
    ldr sp, =stack_top
    bl main
    mov r7, #1
    svc #0

    .global write_out
    .type write_out, %function
    @ write_out(pointer, length): the write system call to standard output.
write_out:
    push {r7, lr}
    mov r2, r1
    mov r1, r0
    mov r0, #1
    mov r7, #4
    svc #0
    pop {r7, pc}

    .bss
    .balign 8
    .space 0x10000
stack_top:
