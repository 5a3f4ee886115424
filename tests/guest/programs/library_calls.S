@ The C library's and the compiler runtime's own routines, linked into one image for the natives'
@ tests to call: the image starts with a table of their addresses.
    .text
    .global _start
_start:
    .word memcpy
    .word memset
    .word strncmp
    .word __aeabi_idivmod
    .word __aeabi_ldivmod
