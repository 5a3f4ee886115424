@ The fixture cartridge's ARM code: a stand-in for the game at the addresses the front end's
@ pass and boot call. Every routine the pass calls logs its id, its r0 and r1 and the pass flag
@ word into a ring in the control block, then acts as the game's routine would in miniature.
@ Linked at 0x02000000; each piece sits at its own address (`.org`), pieces with little room
@ jump to a body at FIXTURE_BODIES.

#include "fixture_layout.h"

        .syntax unified
        .arm
        .text

        .macro place address
        .org (\address) - 0x02000000
        .endm

        @ A jump to the body without touching a register.
        .macro trampoline address, body
        place \address
        ldr pc, [pc, #-4]
        .word \body
        .endm

        @ Logs `id` with r0 and r1; keeps r0 to r3.
        .macro logged id
        push {r0-r3, lr}
        ldr r12, =\id
        bl fixture_log
        pop {r0-r3, lr}
        .endm

@ --- The entry code --------------------------------------------------------------------------

        place 0x02000800
entry:
        ldr r0, =0x04000208             @ IME on
        mov r1, #1
        str r1, [r0]
        ldr r0, =0x04000210             @ IE: VBlank only
        str r1, [r0]
        ldr r0, =FIXTURE_CONTROL + FIXTURE_HANDLER_TABLE
        ldr r1, =vblank_handler
        str r1, [r0]
        ldr r2, =0x01FF8120             @ the game OS's handler table pointer
        str r0, [r2]
        ldr r0, =FIXTURE_CONTROL
        ldr r1, [r0, #FIXTURE_FAULT_AT]
        cmp r1, #0
        bne 1f
        .word 0xE7F000F0                @ undefined: the entry code's fault
1:      ldr pc, =0x02034A08             @ the first start-up routine
        .ltorg

        trampoline 0x02000B60, startup_2

@ --- The game OS: the idle loop and what runs around it -------------------------------------

        place 0x020203AC                @ where the idle loop resumes: back to its caller
        bx lr
        place 0x0202046C                @ the reschedule flag
        .word FIXTURE_RESCHEDULE_FLAG
        place 0x02020858                @ after an interrupt handler
        bx lr
        place 0x02022018                @ the alarm queue
        .word FIXTURE_ALARM_QUEUE
        place 0x02022940                @ the idle loop (the machine's hook stands here)
idle_loop:
        b idle_loop

@ --- Start-up routines ------------------------------------------------------------------------

        trampoline 0x02031BA0, startup_3
        trampoline 0x02034A08, startup_1
        trampoline 0x0203D8B0, startup_4
        trampoline 0x0203D8F4, startup_5

@ --- Literal words of the game's code ---------------------------------------------------------

        place 0x0203DAF4
        .word FIXTURE_CONTROL + FIXTURE_PASS_FLAG
        .word FIXTURE_CONTROL + FIXTURE_FRAME_COUNTER
        place 0x0203DBE8
        .word FIXTURE_CONTROL + FIXTURE_STATE_DEPTH
        .word FIXTURE_CONTROL + FIXTURE_MAIN_STATES

@ --- The pass's routines ----------------------------------------------------------------------

        trampoline 0x0204032C, stub_0204032C
        trampoline 0x0204065C, stub_0204065C
        trampoline 0x02040B58, stub_02040B58
        trampoline 0x02042D24, stub_02042D24
        trampoline 0x02043030, gate_02043030
        trampoline 0x02043064, gate_02043064
        trampoline 0x02044EE8, wait_vblank

        place 0x02045500                @ the screen fades: brightness register, records
        .word 0x0400106C
        .word FIXTURE_CONTROL + FIXTURE_FADE_RECORDS

        trampoline 0x02045A2C, stub_02045A2C
        trampoline 0x02045A3C, stub_02045A3C
        trampoline 0x02045A68, reset_query
        trampoline 0x020468DC, frame_work

        place 0x02048668                @ the sprite list builder's sets and pool word
        .word FIXTURE_SPRITE_SET_1
        .word FIXTURE_SPRITE_SET_2
        .word FIXTURE_SPRITE_POOL_WORD
        trampoline 0x02049064, between_sprite_sets
        place 0x020491C0                @ the sprite drawing loop's sets, flags and pool word
        .word FIXTURE_SPRITE_SET_1
        .word FIXTURE_SPRITE_FLAG_1
        .word FIXTURE_SPRITE_SET_2
        .word FIXTURE_SPRITE_FLAG_2
        .word FIXTURE_SPRITE_POOL_WORD

        trampoline 0x0204DC5C, stub_0204DC5C
        trampoline 0x0204DEEC, stub_0204DEEC
        trampoline 0x02070B50, stub_02070B50
        trampoline 0x02072A78, stub_02072A78

@ The overlay jump tables of the screen flow: one case, which loads no overlay.
        .macro jump_table address
        place \address
        cmp r0, #0
        addls pc, pc, r0, lsl #2
        b 1f
        b 1f
1:      bx lr
        .endm
        jump_table 0x0208A994
        jump_table 0x0208ABD4

@ --- Bodies -----------------------------------------------------------------------------------

        place FIXTURE_BODIES

@ r12 = id: appends (r0, r1, pass flag, id) to the log ring. Keeps r0 and r1.
fixture_log:
        push {r4, r5}
        ldr r4, =FIXTURE_CONTROL
        ldr r5, [r4, #FIXTURE_LOG_COUNT]
        add r2, r5, #1
        str r2, [r4, #FIXTURE_LOG_COUNT]
        and r5, r5, #(FIXTURE_LOG_ENTRIES - 1)
        add r5, r4, r5, lsl #4
        add r5, r5, #FIXTURE_LOG
        ldr r3, [r4, #FIXTURE_PASS_FLAG]
        stmia r5, {r0, r1, r3, r12}
        pop {r4, r5}
        bx lr

vblank_handler:
        ldr r0, =FIXTURE_CONTROL
        ldr r1, [r0, #FIXTURE_VBLANK_COUNT]
        add r1, r1, #1
        str r1, [r0, #FIXTURE_VBLANK_COUNT]
        bx lr

@ Start-up: the display on, both 2D engines on with engine A on top, distinct backdrops.
startup_1:
        logged 0x02034A08
        ldr r0, =0x04000304             @ POWCNT1
        ldr r1, =0x820F
        strh r1, [r0]
        bx lr
startup_2:
        logged 0x02000B60
        mov r0, #0x04000000             @ DISPCNT of engine A: graphics
        mov r1, #0x10000
        str r1, [r0]
        bx lr
startup_3:
        logged 0x02031BA0
        ldr r0, =0x04001000             @ DISPCNT of engine B: graphics
        mov r1, #0x10000
        str r1, [r0]
        bx lr
startup_4:
        logged 0x0203D8B0
        mov r0, #0x05000000
        ldr r1, =FIXTURE_TOP_BACKDROP
        strh r1, [r0]
        bx lr
startup_5:
        logged 0x0203D8F4
        ldr r0, =0x05000400
        ldr r1, =FIXTURE_BOTTOM_BACKDROP
        strh r1, [r0]
        bx lr
        .ltorg

        .macro stub address
stub_\address:
        logged 0x\address
        mov r0, #0
        bx lr
        .endm
        stub 0204032C
        stub 0204065C
        stub 02040B58
        stub 02042D24
        stub 02045A2C
        stub 02045A3C
        stub 0204DC5C
        stub 0204DEEC
        stub 02070B50
        stub 02072A78
        .ltorg

@ The two gate routines answer 1 while the gate is closed, else 0.
gate_02043030:
        logged 0x02043030
        b gate_answer
gate_02043064:
        logged 0x02043064
gate_answer:
        ldr r0, =FIXTURE_CONTROL
        ldr r0, [r0, #FIXTURE_GATE_CLOSED]
        bx lr

@ Called by Sprite_DrawAll between its two sprite sets: logged as the drawing itself.
between_sprite_sets:
        logged 0x020490E0
        bx lr

@ Waits for the VBlank as the game does: the idle loop, whose resume point returns here.
wait_vblank:
        logged 0x02044EE8
        push {lr}
        bl idle_loop
        pop {lr}
        bx lr

@ The reset query counts the passes; on the chosen passes it faults, requests a capture or
@ answers 1 (reset); otherwise it answers FIXTURE_ANSWER.
reset_query:
        logged 0x02045A68
        ldr r2, =FIXTURE_CONTROL
        ldr r3, [r2, #FIXTURE_PASS_COUNT]
        add r3, r3, #1
        str r3, [r2, #FIXTURE_PASS_COUNT]
        ldr r1, [r2, #FIXTURE_FAULT_AT]
        cmp r3, r1
        bne 1f
        .word 0xE7F000F0                @ undefined: this pass's fault
1:      ldr r1, [r2, #FIXTURE_CAPTURE_AT]
        cmp r3, r1
        ldreq r0, =0x04000064           @ DISPCAPCNT
        ldreq r1, =FIXTURE_CAPTURE_CONTROL
        streq r1, [r0]
        ldr r1, [r2, #FIXTURE_RESET_AT]
        cmp r3, r1
        moveq r0, #1
        ldrne r0, [r2, #FIXTURE_ANSWER]
        bx lr
        .ltorg

@ Every pass: the top backdrop follows the held buttons; Start held writes the frame counter to
@ the save's first word; the lid closed puts the console to sleep.
frame_work:
        logged 0x020468DC
        push {r4, lr}
        ldr r0, =0x04000130             @ KEYINPUT, 0 bits held
        ldrh r4, [r0]
        mvn r4, r4
        ldr r1, =0x3FF
        and r4, r4, r1
        mov r1, r4, lsl #5
        eor r1, r1, #FIXTURE_TOP_BACKDROP
        mov r0, #0x05000000
        strh r1, [r0]
        tst r4, #8                      @ Start
        beq 1f
        ldr r0, =FIXTURE_CONTROL + FIXTURE_SAVE_COMMON
        mov r1, #7                      @ write the backup memory
        ldr r12, =0x02013DE8            @ CARDi_Request
        blx r12
1:      ldr r0, =0x027FFFA8             @ the second processor's key word
        ldrh r0, [r0]
        tst r0, #0x8000                 @ lid closed
        beq 2f
        ldr r12, =0x02026580            @ PM_GoSleepMode
        blx r12
2:      ldr r0, =FIXTURE_CONTROL
        ldr r1, [r0, #FIXTURE_DRAW_3D]
        cmp r1, #0
        blne draw_3d
        pop {r4, lr}
        bx lr
        .ltorg

@ A new 3D list every pass: BG0 of the top screen shows 3D, and two large Gouraud-shaded
@ triangles whose corners move with the pass count are drawn and the buffers swapped.
draw_3d:
        push {r4-r6, lr}
        mov r0, #0x04000000             @ DISPCNT of engine A: graphics, BG0 on as 3D
        ldr r1, =0x10108
        str r1, [r0]
        ldr r1, =0x0021                 @ DISP3DCNT: textures, edge marking
        str r1, [r0, #0x60]
        ldr r0, =0x04000350             @ clear colour: dark blue, opaque, polygon id 63
        ldr r1, =0x3F1F2800
        str r1, [r0]
        ldr r0, =0x04000440             @ the geometry command ports
        mov r1, #0
        str r1, [r0]                    @ MTX_MODE: projection
        str r1, [r0, #0x14]             @ MTX_IDENTITY
        mov r1, #2
        str r1, [r0]                    @ MTX_MODE: position and vector
        mov r1, #0
        str r1, [r0, #0x14]             @ MTX_IDENTITY
        ldr r1, =0xBFFF0000             @ VIEWPORT: the whole screen
        str r1, [r0, #0x140]
        ldr r1, =0x001F00C0             @ POLYGON_ATTR: opaque, both sides
        str r1, [r0, #0x64]
        mov r1, #0
        str r1, [r0, #0x68]             @ TEXIMAGE_PARAM: no texture
        str r1, [r0, #0xC0]             @ BEGIN_VTXS: triangles
        ldr r2, =FIXTURE_CONTROL
        ldr r4, [r2, #FIXTURE_PASS_COUNT]
        mov r4, r4, lsl #6              @ the corners' offset: 1/64 of a unit a pass
        ldr r1, =0x1FFF
        and r4, r4, r1
        sub r4, r4, #0x1000             @ -1 to 1, in 1.3.12 fixed point
        ldr r5, =0xF000                 @ -1 as a 16-bit coordinate
        ldr r6, =0x0FFF                 @ almost 1
        @ Each corner: its colour, then VTX_16 (x | y << 16, z).
        .macro corner colour, x, y
        ldr r1, =\colour
        str r1, [r0, #0x40]
        ldr r1, =0xFFFF
        and r2, \x, r1
        orr r2, r2, \y, lsl #16
        str r2, [r0, #0x4C]
        mov r2, #0
        str r2, [r0, #0x4C]
        .endm
        corner 0x001F, r5, r5
        corner 0x03E0, r6, r5
        corner 0x7C00, r4, r6
        corner 0x7FFF, r5, r6
        corner 0x03FF, r6, r6
        corner 0x7C1F, r4, r5
        mov r1, #0
        str r1, [r0, #0xC4]             @ END_VTXS
        str r1, [r0, #0x100]            @ SWAP_BUFFERS
        pop {r4-r6, lr}
        bx lr
        .ltorg

@ --- The control block's first contents ------------------------------------------------------

        place FIXTURE_CONTROL
        .word 0                         @ gate open
        .word FIXTURE_NEVER             @ reset at
        .word FIXTURE_NEVER             @ fault at
        .word FIXTURE_NEVER             @ capture at
        place FIXTURE_CONTROL + FIXTURE_MAIN_STATES
        .word 7                         @ neither main state 0 nor 5
        place FIXTURE_CONTROL + FIXTURE_SAVE_COMMON
        .word FIXTURE_CONTROL + FIXTURE_SAVE_RECORD
        place FIXTURE_CONTROL + FIXTURE_SAVE_RECORD + 12
        .word FIXTURE_CONTROL + FIXTURE_FRAME_COUNTER
        .word 0                         @ the save's first word
        .word 4
        place FIXTURE_CONTROL + FIXTURE_FADE_RECORDS + 8
        .byte 3                         @ idle
        place FIXTURE_CONTROL + FIXTURE_FADE_RECORDS + 28
        .byte 3
        place FIXTURE_SPRITE_POOL_WORD
        .word FIXTURE_SPRITE_POOL
        place FIXTURE_DATA_END
