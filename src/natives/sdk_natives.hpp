#pragma once
// Natives of the console's system library and the small C library linked with the game: memory
// copies and fills, string compare, division, cache maintenance, the interrupt tables and masks,
// the asynchronous DMA routines, LZ decompression and the system tick.
//
// Each handler has the effect on guest memory of the routine it replaces and charges the
// instructions that routine would have run. Guest reads take main RAM directly and anything else
// through the bus; byte and halfword stores go through the interpreter's store rules (a store
// below 0x1000000 is skipped), word stores through `native_write_u32`.

#include <cstdint>
#include <span>

#include "guest/native_entry.hpp"

namespace km::sdk {

using Args = std::span<GuestArg>;

// --- Memory and strings (sdk_memory.cpp) ---------------------------------------------------------

// MIi_CpuCopy16(src, dst, size): halfwords, ascending, both addresses even.
std::uint32_t cpu_copy16(GuestCore& m, GuestHost& host, Args args);
// MIi_CpuClear16(value, dst, size).
std::uint32_t cpu_clear16(GuestCore& m, GuestHost& host, Args args);
// MIi_CpuSend32(src, dst, size): every source word to the same destination word.
std::uint32_t cpu_send32(GuestCore& m, GuestHost& host, Args args);
// MIi_CpuClearFast(value, dst, size).
std::uint32_t cpu_clear_fast(GuestCore& m, GuestHost& host, Args args);
// MemCopyBytes(dst, src, count): bytes, ascending; gives dst.
std::uint32_t copy_bytes(GuestCore& m, GuestHost& host, Args args);
// memset(dst, value, count): gives dst.
std::uint32_t fill_bytes(GuestCore& m, GuestHost& host, Args args);
// Libc_Bzero(dst, count): gives dst.
std::uint32_t clear_bytes(GuestCore& m, GuestHost& host, Args args);
// strncmp(s1, s2, n).
std::uint32_t compare_strings(GuestCore& m, GuestHost& host, Args args);
// MI_UncompressLZ8(src, dst): LZ77 of type 0x10 or 0x11.
std::uint32_t uncompress_lz8(GuestCore& m, GuestHost& host, Args args);

// --- Arithmetic, cache, interrupts, DMA and time (sdk_os.cpp) ---------------------------------

// _s32_div_f(dividend, divisor): quotient, remainder as the second word.
std::uint32_t s32_div(GuestCore& m, GuestHost& host, Args args);
// _ll_sdiv(dividend low, high, divisor low, high): quotient, its high word as the second word.
std::uint32_t ll_sdiv(GuestCore& m, GuestHost& host, Args args);
// DC_FlushRange(addr, size) and DC_InvalidateRange(addr, size): only their time.
std::uint32_t dc_flush_range(GuestCore& m, GuestHost& host, Args args);
std::uint32_t dc_invalidate_range(GuestCore& m, GuestHost& host, Args args);
// OS_EnableIrqMask(mask): gives the old IE.
std::uint32_t enable_irq_mask(GuestCore& m, GuestHost& host, Args args);
// OS_ResetRequestIrqMask(mask): gives the old IF.
std::uint32_t reset_request_irq_mask(GuestCore& m, GuestHost& host, Args args);
// OS_GetIrqFunction(mask) and OS_SetIrqFunction(mask, function).
std::uint32_t get_irq_function(GuestCore& m, GuestHost& host, Args args);
std::uint32_t set_irq_function(GuestCore& m, GuestHost& host, Args args);
// OSi_EnterDmaCallback(channel, callback, argument).
std::uint32_t enter_dma_callback(GuestCore& m, GuestHost& host, Args args);
// MIi_DmaCopy32Async(channel, src, dst, size, callback, arg) and
// MIi_DmaFill32Async(channel, dst, value, size, callback, arg): the transfer at once, then the
// callback.
std::uint32_t dma_copy32_async(GuestCore& m, GuestHost& host, Args args);
std::uint32_t dma_fill32_async(GuestCore& m, GuestHost& host, Args args);
// MIi_FIFOCallback(): the next chunk of a DMA transfer to the geometry FIFO.
std::uint32_t fifo_callback(GuestCore& m, GuestHost& host, Args args);
// OS_GetTick(): guest ticks since the game started its timer, high word as the second word.
std::uint32_t get_tick(GuestCore& m, GuestHost& host, Args args);

// Gives 0 and takes no time: the system library's initialisation, wait and setting routines
// that have nothing to do here (OSi_WaitVCount0 among them).
std::uint32_t do_nothing(GuestCore& m, GuestHost& host, Args args);

}  // namespace km::sdk
