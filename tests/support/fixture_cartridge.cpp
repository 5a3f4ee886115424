/*
 * Builds the fixture cartridge from its assembled ARM code and writes the chosen options into the
 * control block as little-endian words; write_fixture_content then extracts that cartridge into a
 * content folder. After a run, the cartridge's code has left a call log in guest memory: a count
 * of calls logged and a ring of FIXTURE_LOG_ENTRIES four-word entries. fixture_calls reads that
 * ring back from the bus, and clear_fixture_calls empties it by zeroing the count.
 */
#include "support/fixture_cartridge.hpp"

#include <algorithm>

#include "content/extract.hpp"
#include "platform/files.hpp"

namespace km::test {
namespace {

constexpr u32 image_base = 0x02000000;
// The module parameters sit after the entry code and before the start-up routines.
constexpr u32 module_params_offset = 0x1000;
constexpr u32 log_count = FIXTURE_CONTROL + FIXTURE_LOG_COUNT;

// Low byte first, the order the guest reads words in: 0x12345678 becomes 78 56 34 12.
Data word_bytes(u32 value) {
    return {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
            static_cast<u8>(value >> 24)};
}

}  // namespace

Result<Cartridge> fixture_cartridge(const FixtureOptions& options) {
    const std::filesystem::path code_path = FIXTURE_ROM_CODE;
    // FIXTURE_ROM_CODE is empty when the ARM code was not assembled, so the reason is returned
    // instead of trying to read an empty path.
    if (code_path.empty())
        return fail("the fixture cartridge's code was not built (arm-none-eabi-gcc is missing)");
    const Bytes code = KM_TRY(read_file(code_path));

    CartridgeBuilder builder;
    builder.module_params_at(module_params_offset);
    builder.static_bytes(0, code);
    const auto setting = [&](u32 offset, u32 value) {
        // The control block's fields are guest addresses. Subtracting image_base turns each into
        // an offset in the static bytes, where the code itself starts at offset 0.
        builder.static_bytes(FIXTURE_CONTROL + offset - image_base, word_bytes(value));
    };
    setting(FIXTURE_GATE_CLOSED, options.gate_closed ? 1 : 0);
    // An option left unset becomes FIXTURE_NEVER, a pass number the cartridge's pass count never
    // reaches.
    setting(FIXTURE_RESET_AT, options.reset_at.value_or(FIXTURE_NEVER));
    setting(FIXTURE_FAULT_AT, options.fault_at.value_or(FIXTURE_NEVER));
    setting(FIXTURE_CAPTURE_AT, options.capture_at.value_or(FIXTURE_NEVER));
    setting(FIXTURE_DRAW_3D, options.draw_3d ? 1 : 0);
    return builder.build();
}

Status write_fixture_content(const std::filesystem::path& content, const FixtureOptions& options) {
    const Cartridge cart = KM_TRY(fixture_cartridge(options));
    auto extracted = extract_game(cart.rom, content, [](std::string_view, u64, u64) {});
    if (!extracted) return fail("{}", extracted.error().display());
    return {};
}

std::vector<FixtureCall> fixture_calls(const MemoryBus& bus) {
    const u32 count = bus_read_u32(bus, log_count);
    const u32 kept = std::min<u32>(count, FIXTURE_LOG_ENTRIES);
    std::vector<FixtureCall> calls;
    // Only the latest `kept` calls survive in the ring. With count 300 and 256 entries, i runs
    // from 44 to 299 and slot i % 256 wraps round, so the oldest surviving call comes first.
    for (u32 i = count - kept; i != count; ++i) {
        const u32 at = FIXTURE_CONTROL + FIXTURE_LOG + 16 * (i % FIXTURE_LOG_ENTRIES);
        // Each 16-byte entry holds r0, r1, the pass flag word and then the id, while FixtureCall
        // lists the id first.
        calls.push_back({bus_read_u32(bus, at + 12), bus_read_u32(bus, at),
                         bus_read_u32(bus, at + 4), bus_read_u32(bus, at + 8)});
    }
    return calls;
}

std::vector<u32> fixture_call_ids(const MemoryBus& bus) {
    std::vector<u32> ids;
    for (const FixtureCall& call : fixture_calls(bus)) ids.push_back(call.id);
    return ids;
}

void clear_fixture_calls(MemoryBus& bus) {
    // Zeroing the count is enough: fixture_calls reads only the slots the count covers, so older
    // entries are never returned.
    bus_write_u32(bus, log_count, 0);
}

}  // namespace km::test
