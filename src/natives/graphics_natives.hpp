#pragma once
// Natives of the console's 2D and 3D graphics libraries: the display-on and blend register
// routines, the 2D bit reader and the character-cell letter renderer, the OAM copies and the OAM
// manager, the 4x4 matrix product and the model renderer's NODEMIX command. Each has the effect
// on guest memory and the geometry engine of the routine it replaces and charges the
// instructions that routine would have run.
//
// The OAM manager object (at g): +0 u32 OAM type (0 main, 1 sub); +4, +6, +8 u16 first, last and
// next free OAM entry; +10, +12, +14 u16 first, last and next free affine group; +20 u32 non-zero
// to copy the shadow entries as one block, zero to copy them entry by entry. The shadow entries
// of type t start at B + 1344 x t + 256, B being the base each routine reads from its own
// literal word; affine group j holds its four parameters in attribute 3 of entries 4j to 4j + 3.

#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

// The joint-matrix cache NODEMIX fills: a 4x4 position matrix and a 3x3 direction matrix per
// joint, 100 bytes a joint.
inline constexpr u32 joint_matrix_cache = 0x0212D3A8;
inline constexpr u32 joint_matrix_size = 100;

// GX_DispOn(): DISPCNT's display mode from the library's stored mode (1 when none is stored).
u32 gx_disp_on(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// G2x_SetBlendAlpha_(register, plane 1, plane 2, ev1, ev2): one word to the blend registers.
u32 g2x_set_blend_alpha(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// NNSi_G2dBitReaderRead(reader, n): the next n bits of the reader (+0 u32 address of the next
// byte, +4 i8 bits left, +5 u8 current byte).
u32 g2d_bit_reader_read(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// LetterChar(parameters): a glyph into one 8x8 character cell of 4 or 8 bits a pixel.
u32 letter_char(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// CpuLoadOAMMain_(source, offset, size) and CpuLoadOAMSub_: a halfword copy into one engine's OAM.
u32 cpu_load_oam_main(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 cpu_load_oam_sub(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// NNS_G2dEntryOamManagerOam(g, entries, count): 1 when all fit, else 0 and nothing is added.
u32 oam_manager_entry_oam(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// NNS_G2dEntryOamManagerAffine(g, matrix): the group the matrix went to, or the library's no-index
// value when there is no free group.
u32 oam_manager_entry_affine(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// NNS_G2dApplyOamManagerToHW(g): the shadow entries and affine parameters into OAM.
u32 oam_manager_apply(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// NNS_G2dResetOamManagerBuffer(g): every managed shadow entry off screen, nothing in use.
u32 oam_manager_reset(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// MTX_Concat44(a, b, ab): ab = a x b for 4x4 matrices of 20.12 words, row by row.
u32 mtx_concat44(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// NNSi_G3dFuncSbc_NODEMIX(render state): the weighted sum of the command's joint matrices into a
// matrix-stack slot, and the render state's command pointer past the command.
u32 g3d_nodemix(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

}  // namespace km
