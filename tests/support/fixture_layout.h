/* Where the fixture cartridge keeps its code and data: shared by its ARM code (fixture_rom.S)
   and the C++ side that builds the cartridge and reads what the code leaves in guest memory.
   Plain definitions, because the assembler reads this file too. */
#ifndef KM_TEST_FIXTURE_LAYOUT_H
#define KM_TEST_FIXTURE_LAYOUT_H

/* The routine bodies, away from the addresses the game's routines and the natives use. */
#define FIXTURE_BODIES 0x020C0000

/* The control block: the cartridge's settings, the counters its code keeps and the call log. */
#define FIXTURE_CONTROL 0x020C2000
#define FIXTURE_GATE_CLOSED 0x00   /* 1: both gate routines answer 1 */
#define FIXTURE_RESET_AT 0x04      /* the pass whose reset query answers 1 */
#define FIXTURE_FAULT_AT 0x08      /* the pass that faults (0: the entry code) */
#define FIXTURE_CAPTURE_AT 0x0C    /* the pass that requests a display capture */
#define FIXTURE_ANSWER 0x10        /* the reset query's answer on other passes */
#define FIXTURE_PASS_COUNT 0x14    /* passes that reached the reset query */
#define FIXTURE_VBLANK_COUNT 0x18  /* VBlank handler runs */
#define FIXTURE_LOG_COUNT 0x1C     /* calls logged so far */
#define FIXTURE_PASS_FLAG 0x20     /* the game's pass flag word */
#define FIXTURE_FRAME_COUNTER 0x24 /* the game's frame counter word */
#define FIXTURE_MAIN_STATES 0x28   /* the main state at depth 0 */
#define FIXTURE_STATE_DEPTH 0x2C   /* the state depth */
#define FIXTURE_SAVE_COMMON 0x30   /* the card request's common block: the request record first */
#define FIXTURE_SAVE_RECORD 0x40   /* +12 source, +16 save offset, +20 length */
#define FIXTURE_FADE_RECORDS 0x60  /* the two screen fades' records, 20 bytes each */
#define FIXTURE_DRAW_3D 0x88       /* 1: every pass draws a new 3D list on the top screen */
#define FIXTURE_HANDLER_TABLE 0x90 /* the interrupt handler table */
#define FIXTURE_LOG 0x100          /* FIXTURE_LOG_ENTRIES entries of four words */
#define FIXTURE_LOG_ENTRIES 256
#define FIXTURE_NEVER 0xFFFFFFFF   /* a pass number no pass reaches */

/* Zeroed RAM for the natives on the pass's road: sprite lists and pool, alarm queue, the
   scheduler's reschedule flag. */
#define FIXTURE_SPRITE_SET_1 0x020C3000
#define FIXTURE_SPRITE_SET_2 0x020C3100
#define FIXTURE_SPRITE_FLAG_1 0x020C3200
#define FIXTURE_SPRITE_FLAG_2 0x020C3204
#define FIXTURE_SPRITE_POOL_WORD 0x020C3208 /* holds FIXTURE_SPRITE_POOL */
#define FIXTURE_ALARM_QUEUE 0x020C3210
#define FIXTURE_RESCHEDULE_FLAG 0x020C3220
#define FIXTURE_SPRITE_POOL 0x020C3400      /* 256 records of 56 bytes */
#define FIXTURE_DATA_END 0x020C7000

/* The backdrop colours the start-up routines give the two screens; the top one changes with
   the held buttons (XOR the buttons shifted left by 5). */
#define FIXTURE_TOP_BACKDROP 0x001F
#define FIXTURE_BOTTOM_BACKDROP 0x7C00
/* The display capture the capture pass requests: bank A, 128 x 128, source A. */
#define FIXTURE_CAPTURE_CONTROL 0x80000000

#endif
