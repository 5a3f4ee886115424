#pragma once
// What a guest call needs to know of the native routines: the argument form of a guest call,
// the host interface passed through every call, and the directory that says, for a guest
// address, whether a native handler, a labelled game routine or only a name stands there.
//
// The directory is the one thing the guest machine asks of a higher subsystem: the native
// routines implement NativeDirectory and the machine holds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace km {

struct GuestCore;  // guest/machine.hpp

// One argument of a guest call.
struct GuestArg {
    enum class Tag : std::uint32_t {
        Known = 0,       // the value is passed unchanged
        Unknown = 1,     // the caller has no value; 0 is passed
        WordBuffer = 2,  // `words` are copied below the guest stack, passed by address, read back
    };

    Tag tag = Tag::Known;
    std::uint32_t value = 0;
    std::vector<std::optional<std::uint32_t>> words;  // WordBuffer only; absent words count as 0

    static GuestArg known(std::uint32_t value) { return {Tag::Known, value, {}}; }
    static GuestArg unknown() { return {Tag::Unknown, 0, {}}; }
    static GuestArg word_buffer(std::vector<std::optional<std::uint32_t>> words) {
        return {Tag::WordBuffer, 0, std::move(words)};
    }
};

// Argument i of a native: its value when it is Known, else 0.
inline std::uint32_t arg_value(std::span<const GuestArg> args, std::size_t i) {
    return i < args.size() && args[i].tag == GuestArg::Tag::Known ? args[i].value : 0;
}

// The embedding host's chance to take over a labelled game routine. Every implementation in the
// system declines; natives pass the host of their call on to the guest routines they call.
class GuestHost {
public:
    virtual ~GuestHost() = default;
    struct Offer {
        bool handled = false;
        std::uint32_t value = 0;
    };
    virtual Offer offer(GuestCore& machine, std::uint32_t address, std::string_view name,
                        std::span<GuestArg> args) = 0;
};

// A host that declines every offer.
class DecliningHost final : public GuestHost {
public:
    Offer offer(GuestCore&, std::uint32_t, std::string_view, std::span<GuestArg>) override { return {}; }
};

enum class ResultClass : std::uint8_t { Value = 0, None = 1, Address = 2 };

// A native's entry point: returns the routine's r0. A second result word goes to the machine's
// r1_result. Arguments it cannot read count as 0 (arg_value); it never fails.
using NativeHandler = std::uint32_t (*)(GuestCore& machine, GuestHost& host, std::span<GuestArg> args);

struct NativeEntry {
    enum class Kind : std::uint32_t { Handler = 0, Labelled = 1, NameOnly = 2, None = 3 };

    Kind kind = Kind::None;
    NativeHandler handler = nullptr;  // Kind::Handler
    std::string_view group;           // Kind::Labelled: the group label
    std::string_view name;            // empty for Kind::None
    ResultClass result_class = ResultClass::Value;
};

// The directory of native routines by guest address.
class NativeDirectory {
public:
    virtual ~NativeDirectory() = default;
    // Everything known of the routine at `address` (Kind::None when nothing is).
    virtual NativeEntry lookup_native(std::uint32_t address) const = 0;
    // The system-library table alone (nothing for other addresses).
    virtual std::optional<NativeEntry> lookup_sdk_native(std::uint32_t address) const = 0;
    // The native of an overlay routine at `address`, run only while that overlay is loaded.
    struct OverlayNative {
        std::string_view name;
        std::uint32_t overlay = 0;
        std::uint32_t address = 0;
        NativeHandler handler = nullptr;
    };
    virtual std::span<const OverlayNative> overlay_natives() const = 0;
};

}  // namespace km
