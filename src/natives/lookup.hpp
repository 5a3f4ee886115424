#pragma once
// The directory of native routines: for any guest address, whether a native handler, a labelled
// game routine or only a name stands there, and the list of addresses the interpreter must stop at.

#include <cstdint>
#include <optional>
#include <span>

#include "guest/native_entry.hpp"
#include "natives/native_index.hpp"

namespace km {

// Everything known of the routine at `address`. The system library's table wins over the game's;
// an address in neither answers kind 2 with its symbol name, or "?", and a value result.
NativeEntry lookup_native(std::uint32_t address);

// The system library's table alone: its entry, or kind 3 for any other address.
NativeEntry lookup_sdk_native(std::uint32_t address);

// The addresses the hook installer hooks: every handler and labelled routine at or below
// static_hook_limit, ascending, each once.
inline constexpr std::uint32_t static_hook_limit = 0x20FBFFF;
std::span<const std::uint32_t> static_hook_addresses();

// The natives of overlay routines, tested by the guest-call entry before it looks an address up.
std::span<const NativeDirectory::OverlayNative> overlay_natives();

// The two tables of the lookup, ascending by address: the system library's (handlers only) and
// the game's (every kind).
std::span<const NativeRow> sdk_native_rows();
std::span<const NativeRow> game_native_rows();

// The lookup as the guest machine asks for it.
class NativeTables final : public NativeDirectory {
  public:
    NativeEntry lookup_native(std::uint32_t address) const override;
    std::optional<NativeEntry> lookup_sdk_native(std::uint32_t address) const override;
    std::span<const OverlayNative> overlay_natives() const override;
};

}  // namespace km
