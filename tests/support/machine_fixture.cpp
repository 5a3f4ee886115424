/*
 * Builds and writes the synthetic content folders and machines that the natives' tests run on,
 * plus small ARM stubs and a reader for their call log. SyntheticContent collects static-image
 * bytes, an entry address and overlays in memory, and only puts them on disk when write or image
 * is called. make_machine takes the image through that path and aborts the test on any failure.
 * The logging stubs and stub_calls share one table layout in guest RAM: a count word, then five
 * words per call. StubbedNatives wraps a machine's existing native directory and hides the chosen
 * addresses from it.
 */
#include "support/machine_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km::test {
namespace {

// The cartridge header file is written this long, all zero except the fields that write sets.
constexpr std::size_t header_size = 0x200;

// Little-endian with no bounds check, so offset + 4 must not exceed the size: 0x12345678 becomes
// 78 56 34 12.
void put_u32(Bytes& bytes, std::size_t offset, u32 value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<u8>(value >> (8 * i));
}

std::string as_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes words_to_bytes(std::initializer_list<u32> words) {
    Bytes bytes(4 * words.size());
    std::size_t at = 0;
    for (u32 w : words) {
        put_u32(bytes, at, w);
        at += 4;
    }
    return bytes;
}

// Aborts the whole test process, so callers never get an error value back.
[[noreturn]] void fixture_failure(const std::string& text) {
    std::fprintf(stderr, "machine fixture: %s\n", text.c_str());
    std::abort();
}

}  // namespace

// The temporary folder is created first and root_ is set inside it, so the folder lives exactly as
// long as this object.
SyntheticContent::SyntheticContent(std::size_t size) : dir_(std::in_place), bytes_(size, 0) {
    root_ = *dir_ / "content";
}

// dir_ stays empty here, so nothing is deleted when this object goes.
SyntheticContent::SyntheticContent(std::filesystem::path root, std::size_t size)
    : root_(std::move(root)), bytes_(size, 0) {}

SyntheticContent& SyntheticContent::put_word(u32 address, u32 value) {
    const Bytes bytes = words_to_bytes({value});
    return put_bytes(address, bytes);
}

// Addresses are absolute. For example, 4 bytes at 0x02001004 land at offset 0x1004 and grow the
// image to at least 0x1008 bytes, with any gap zero-filled.
SyntheticContent& SyntheticContent::put_bytes(u32 address, ByteSpan bytes) {
    if (address < fixture_image_base)
        fixture_failure(fmt::format("{:#x} below the image", address));
    const std::size_t offset = address - fixture_image_base;
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
}

// Never shrinks the image. An end of 0x02002000 guarantees at least 0x2000 bytes.
SyntheticContent& SyntheticContent::cover(u32 end) {
    if (end < fixture_image_base) fixture_failure(fmt::format("{:#x} below the image", end));
    bytes_.resize(std::max<std::size_t>(bytes_.size(), end - fixture_image_base), 0);
    return *this;
}

SyntheticContent& SyntheticContent::entry(u32 address) {
    entry_ = address;
    return *this;
}

SyntheticContent& SyntheticContent::overlay(u32 id, u32 base, ByteSpan bytes) {
    overlays_[id] = {base, Bytes(bytes.begin(), bytes.end())};
    return *this;
}

// The JSON is built as text, with overlays in ascending id order because of the std::map.
// static.bin and arm9.bin get identical bytes.
void SyntheticContent::write() const {
    std::string map =
        fmt::format(R"({{"static": {{"base": {}, "size": {}}})", fixture_image_base, bytes_.size());
    for (const auto& [id, overlay] : overlays_) {
        map += fmt::format(R"(, "ov{}": {{"base": {}, "size": {}}})", id, overlay.base,
                           overlay.bytes.size());
        write_test_file(root_ / fmt::format("engine/ov{}.bin", id), as_text(overlay.bytes));
    }
    write_test_file(root_ / "engine/memory_map.json", map + "}");
    write_test_file(root_ / "engine/static.bin", as_text(bytes_));

    Bytes header(header_size, 0);
    const std::string code = "QMRJ";
    std::copy(code.begin(), code.end(), header.begin() + 0x0C);
    header[0x14] = 9;                                        // capacity: 0x20000 << 9 bytes
    put_u32(header, 0x24, entry_);                           // ARM9 entry address
    put_u32(header, 0x28, fixture_image_base);               // ARM9 RAM address
    put_u32(header, 0x2C, static_cast<u32>(bytes_.size()));  // ARM9 size
    write_test_file(root_ / "fs/header.bin", as_text(header));
    write_test_file(root_ / "fs/arm9.bin", as_text(bytes_));
}

// Rewrites the files on every call, so words put in after an earlier image() still show up.
StaticImage SyntheticContent::image() const {
    write();
    auto image = load_static_image(root_);
    if (!image) fixture_failure(image.error().text);
    return std::move(*image);
}

// The file is resized first, then the map's static size is changed to match and saved again in
// compact form.
void cut_static_image(const std::filesystem::path& root, std::size_t size) {
    std::filesystem::resize_file(root / "engine/static.bin", size);
    const auto map = read_file(root / "engine/memory_map.json");
    if (!map) fixture_failure(map.error().text);
    auto json = parse_json(std::string(map->begin(), map->end()));
    if (!json) fixture_failure(json.error().text);
    (*json)["static"]["size"] = size;
    write_test_file(root / "engine/memory_map.json", json_text(*json, JsonStyle::Compact));
}

GuestMachine make_machine(const SyntheticContent& content) {
    auto machine = new_guest_machine(content.image());
    if (!machine) fixture_failure(machine.error().text);
    return std::move(*machine);
}

// In ARM state pc reads as the instruction address + 8, so [pc] here is the third word, value.
Bytes arm_return_stub(u32 value) {
    return words_to_bytes({
        0xE59F0000,  // ldr r0, [pc]      (the word after bx)
        0xE12FFF1E,  // bx lr
        value,
    });
}

// The ldr offsets (0x2C, 0x18, 0xC) reach the three trailing literal words at stub offsets 0x38,
// 0x3C and 0x40. Adding or removing an instruction moves them and breaks those loads. Entry n sits
// at log + 4 + 20 * n, as stub_calls reads it. Only r12 is clobbered; r4 and r5 are restored.
Bytes arm_logging_stub(u32 address, u32 log, u32 value) {
    return words_to_bytes({
        0xE92D0030,  // push {r4, r5}
        0xE59F402C,  // ldr r4, =log
        0xE5945000,  // ldr r5, [r4]              the count of calls so far
        0xE085C105,  // add r12, r5, r5, lsl #2
        0xE084C10C,  // add r12, r4, r12, lsl #2  r12 = log + 20 * count
        0xE2855001,  // add r5, r5, #1
        0xE5845000,  // str r5, [r4]
        0xE59F5018,  // ldr r5, =address
        0xE58C5004,  // str r5, [r12, #4]
        0xE28CC004,  // add r12, r12, #4
        0xE98C000F,  // stmib r12, {r0-r3}
        0xE59F000C,  // ldr r0, =value
        0xE8BD0030,  // pop {r4, r5}
        0xE12FFF1E,  // bx lr
        log,
        address,
        value,
    });
}

void put_return_stub(MemoryBus& bus, u32 address, u32 value) {
    bus_write_bytes(bus, address, arm_return_stub(value));
}

void put_logging_stub(MemoryBus& bus, u32 address, u32 value, u32 log) {
    bus_write_bytes(bus, address, arm_logging_stub(address, log, value));
}

void put_far_logging_stub(MemoryBus& bus, u32 address, u32 place, u32 value, u32 log) {
    // ARM B encoding, a signed 24-bit word offset from address + 8. For address 0x02000100 and
    // place 0x02000200 this gives (0x100 - 8) >> 2 = 0x3E, so the word is 0xEA00003E. The log
    // still records address, not place.
    bus_write_u32(bus, address, 0xEA000000 | (((place - address - 8) >> 2) & 0xFFFFFF));  // b place
    bus_write_bytes(bus, place, arm_logging_stub(address, log, value));
}

std::ostream& operator<<(std::ostream& out, const StubCall& call) {
    return out << fmt::format("{:#x}({:#x}, {:#x}, {:#x}, {:#x})", call.address, call.r[0],
                              call.r[1], call.r[2], call.r[3]);
}

std::vector<StubCall> stub_calls(const MemoryBus& bus, u32 log) {
    // The count is capped at 4096 so that an unwritten or overwritten log cannot make this vector
    // huge.
    std::vector<StubCall> calls(std::min<u32>(bus_read_u32(bus, log), 4096));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const u32 at = log + 4 + 20 * static_cast<u32>(i);
        calls[i].address = bus_read_u32(bus, at);
        for (u32 k = 0; k < 4; ++k) calls[i].r[k] = bus_read_u32(bus, at + 4 + 4 * k);
    }
    return calls;
}

// The previous directory is captured before m.natives is redirected to this object, and every
// lookup other than the stubbed ones is forwarded to it.
StubbedNatives::StubbedNatives(GuestMachine& m, std::span<const u32> stubbed)
    : natives_(*m.natives), stubbed_(stubbed.begin(), stubbed.end()) {
    for (u32 address : stubbed_) unhook(m.bus, address);
    m.natives = this;
}

NativeEntry StubbedNatives::lookup_native(u32 address) const {
    // An empty entry leaves a stubbed address to the guest code, meaning the stub the test wrote
    // there.
    if (std::ranges::find(stubbed_, address) != stubbed_.end()) return {};
    return natives_.lookup_native(address);
}

std::optional<NativeEntry> StubbedNatives::lookup_sdk_native(u32 address) const {
    return natives_.lookup_sdk_native(address);
}

std::span<const NativeDirectory::OverlayNative> StubbedNatives::overlay_natives() const {
    return natives_.overlay_natives();
}

}  // namespace km::test
