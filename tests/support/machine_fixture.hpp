#pragma once
// Whole machines for the natives' tests, built as the program builds its own: a synthetic content
// folder (a static image with the literal words a test puts into it, a cartridge header and ARM9
// image), the machine assembled from it, and small ARM routines that stand in for game routines:
// one returns a value, the other also logs its call into a table in guest RAM.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "natives/machine.hpp"
#include "support/temp_folder.hpp"

namespace km::test {

inline constexpr u32 fixture_image_base = 0x02000000;
inline constexpr u32 fixture_entry = 0x02000800;
// Where the logging stubs keep their table unless told otherwise: far above the image.
inline constexpr u32 fixture_stub_log = 0x023F0000;

// A content folder with engine/memory_map.json and engine/static.bin (the static image at
// 0x2000000), engine/ov<N>.bin for each overlay put into it, and fs/header.bin and fs/arm9.bin
// so that the bus loads the same bytes into main RAM and knows the ARM9 entry. Files are written
// when the image is taken (or by `write`). The folder lies in a temporary folder of its own, which
// holds what belongs beside it (patch/, say), unless the caller names the folder, which then
// outlives the writer.
class SyntheticContent {
  public:
    // `size` zero bytes of static image.
    explicit SyntheticContent(std::size_t size = 0x1000);
    // The same, for the content folder `root`.
    explicit SyntheticContent(std::filesystem::path root, std::size_t size = 0x1000);

    // A literal word (or bytes) of the static image, growing the image to hold it.
    SyntheticContent& put_word(u32 address, u32 value);
    SyntheticContent& put_bytes(u32 address, ByteSpan bytes);
    // Grows the image with zero bytes to reach `end` (excluded), keeping what it holds.
    SyntheticContent& cover(u32 end);
    // The ARM9 entry of the cartridge header (0x2000800 unless set).
    SyntheticContent& entry(u32 address);
    // Overlay `id` with its load address and bytes (replacing one of the same id).
    SyntheticContent& overlay(u32 id, u32 base, ByteSpan bytes);

    // Writes the folder's files.
    void write() const;
    // Writes the folder and loads its static image back.
    StaticImage image() const;
    const std::filesystem::path& path() const { return root_; }

  private:
    std::optional<TempFolder> dir_;
    std::filesystem::path root_;
    Bytes bytes_;
    u32 entry_ = fixture_entry;
    std::map<u32, OverlayImage> overlays_;
};

// Cuts the static image of the content folder `root` to its first `size` bytes, the memory map
// saying so, as a content folder made from a short code image would be.
void cut_static_image(const std::filesystem::path& root, std::size_t size);

// The machine of the folder, from new_guest_machine. The folder must outlive the machine's
// cartridge reads.
GuestMachine make_machine(const SyntheticContent& content);

// ARM code returning `value` in r0.
Bytes arm_return_stub(u32 value);

// ARM code placed at `address` that appends (address, r0, r1, r2, r3) to the call table at
// `log` (a count word, then five words per call) and returns `value`.
Bytes arm_logging_stub(u32 address, u32 log, u32 value);

// Writes the stubs into guest memory.
void put_return_stub(MemoryBus& bus, u32 address, u32 value);
void put_logging_stub(MemoryBus& bus, u32 address, u32 value, u32 log = fixture_stub_log);
// The logging stub of `address` placed at `place`, with a branch to it at `address`: for a
// routine with too little room before the next routine or hooked address.
void put_far_logging_stub(MemoryBus& bus, u32 address, u32 place, u32 value,
                          u32 log = fixture_stub_log);

struct StubCall {
    u32 address = 0;
    std::array<u32, 4> r{};  // r0-r3 at the call

    friend bool operator==(const StubCall&, const StubCall&) = default;
};
std::ostream& operator<<(std::ostream& out, const StubCall& call);

// The calls the logging stubs have logged, in order.
std::vector<StubCall> stub_calls(const MemoryBus& bus, u32 log = fixture_stub_log);

// The machine's natives with some routines left to the game's code, which the test replaces by
// stubs: for tests of callers of routines that are native too. Installs itself into the machine
// and unhooks those routines; it must outlive the machine's use.
class StubbedNatives final : public NativeDirectory {
  public:
    StubbedNatives(GuestMachine& m, std::span<const u32> stubbed);
    StubbedNatives(const StubbedNatives&) = delete;
    StubbedNatives& operator=(const StubbedNatives&) = delete;

    NativeEntry lookup_native(u32 address) const override;
    std::optional<NativeEntry> lookup_sdk_native(u32 address) const override;
    std::span<const OverlayNative> overlay_natives() const override;

  private:
    const NativeDirectory& natives_;
    std::vector<u32> stubbed_;
};

}  // namespace km::test
