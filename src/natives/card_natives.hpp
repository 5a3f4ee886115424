#pragma once
// The cartridge: ROM reads served straight from the game's cartridge address space (translated
// files included) and backup requests on the machine's save memory. None of them takes guest
// time.

#include <cstdint>
#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

struct MemoryBus;  // guest/ram.hpp

// ROM reads go to guest memory in pieces of at most this many bytes, so that a length from the
// game never sizes a host buffer.
inline constexpr u64 rom_read_chunk = 0x40000;

// Copies `length` bytes of the cartridge address space from `offset` to guest memory at
// `destination` (zeros where nothing is stored).
void copy_rom_to_guest(MemoryBus& bus, u64 offset, u32 destination, u64 length);

}  // namespace km

namespace km::sdk {

using Args = std::span<GuestArg>;

// CARDi_ReadRom(channel, offset, destination, length, callback, arg): reads from the offset plus
// the game's ROM base, then calls the callback with arg; gives 1.
std::uint32_t card_read_rom(GuestCore& m, GuestHost& host, Args args);
// CARDi_ReadRomWithCPU(user data, destination, offset, length): gives the length.
std::uint32_t card_read_rom_with_cpu(GuestCore& m, GuestHost& host, Args args);
// CARDi_ReadRomIDCore(): the chip identifier of the boot, which the cartridge port takes too.
std::uint32_t card_read_rom_id(GuestCore& m, GuestHost& host, Args args);
// CARDi_ReadRomStatusCore(): always ready (0x20).
std::uint32_t card_read_rom_status(GuestCore& m, GuestHost& host, Args args);
// CARDi_RefreshRomCore(): nothing to refresh.
std::uint32_t card_refresh_rom(GuestCore& m, GuestHost& host, Args args);
// CARDi_Request(common block, request id): one backup request on `save_data`; gives 0 when a
// verify found a difference, else 1.
std::uint32_t card_request(GuestCore& m, GuestHost& host, Args args);

}  // namespace km::sdk
