/*
 * Drives a handwriting recogniser that lives in an emulated ARM machine, in two phases.
 * build_recogniser places the code, overlay and dictionary, then asks the work-size routine for
 * the work buffer's size. It carves the lasting blocks from a bump heap and runs initialisation
 * once. recognise rewinds the heap to heap_mark on each call, lays out the strokes and request
 * blocks, runs the recognition routine and reads back the result halfwords. The heap, heap_mark,
 * parameters and settings fields carry state between the two phases, so building must succeed
 * before any recognise.
 */
#include "scene/dlt.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace km::scene {
namespace {

// Whether `size` bytes of `what` from `start` end below the stack's room; the failure names the
// sizes.
Status fits_below_stack(std::string_view what, u64 start, u64 size) {
    // The sum is formed in 64 bits, so a large size cannot wrap around and appear to fit below the
    // limit.
    if (start + size <= kRecogniserHeapEnd) return {};
    // When start is already past the limit, the message reports 0 bytes left instead of an
    // unsigned difference.
    const u64 left = start < kRecogniserHeapEnd ? kRecogniserHeapEnd - start : 0;
    return fail(
        "the recogniser's {} of {} bytes does not fit below its stack: {} bytes are left from "
        "{:#x} to {:#x}, below the {} bytes kept for the stack",
        what, size, left, start, kRecogniserHeapEnd, kRecogniserStackRoom);
}

// A zero-filled block of `size` bytes at the heap pointer rounded up to 32; the heap pointer
// moves to its end. A block that would reach into the stack's room fails.
Result<u32> allocate(Recogniser& r, u64 size, std::string_view what) {
    // Rounds up to a multiple of 32: a heap at 0x2280013 gives start 0x2280020, and an already
    // aligned heap stays where it is.
    const u64 start = (u64{r.heap} + 31) & ~u64{31};
    KM_CHECK(fits_below_stack(what, start, size));
    const u32 offset = static_cast<u32>(start) - kArmRamBase;
    // Zero-filling matters because recognise rewinds the heap, so a block reused by the next
    // request must not show the previous request's data.
    std::fill_n(r.arm.ram.begin() + offset, size, 0);
    // Every bulk overwrite of RAM in this file is followed by this call, as with the dictionary
    // area in build_recogniser.
    r.arm.code.forget_main_ram(offset, size);
    r.heap = static_cast<u32>(start + size);
    return static_cast<u32>(start);
}

// Writes into a block allocate() placed inside the RAM.
void put32(Recogniser& r, u32 address, u32 value) {
    arm_write32(r.arm, address, value);
}
void put16(Recogniser& r, u32 address, u16 value) {
    arm_write16(r.arm, address, value);
}

// Runs a routine of the recogniser: r0 when it returned, else the exit's text.
Result<u32> run_routine(Recogniser& r, u32 entry, std::span<const u32> args, u64 budget) {
    // Any stop other than a normal return, for example an exhausted budget, becomes a failure
    // carrying the exit's description.
    const ArmExit exit = run_arm(r.arm, entry, args, budget);
    if (!exit.returned) return fail_text(format_cpu_exit(exit.stop));
    return exit.r0;
}

}  // namespace

Result<Recogniser> open_recogniser(const std::filesystem::path& content) {
    auto image = load_static_image(content);
    if (!image) return std::unexpected(image.error());
    auto dictionary = read_file_or_reason(content / "assets" / "dltjdb.dat");
    if (!dictionary) return fail("dltjdb.dat: {}", error_text(dictionary.error()));
    return build_recogniser(*image, *dictionary);
}

Result<Recogniser> build_recogniser(const StaticImage& image, ByteSpan dictionary) {
    Recogniser r{new_standalone_arm()};
    KM_CHECK(arm_place(r.arm, image.base, image.bytes));
    const auto overlay = image.overlays.find(6);
    // The routine addresses used below lie in overlay 6, so without it the build cannot go on.
    if (overlay == image.overlays.end()) return fail_text("overlay 6 not extracted");
    KM_CHECK(arm_place(r.arm, overlay->second.base, overlay->second.bytes));

    const u32 area = kDictionaryAddress - kArmRamBase;
    // The whole dictionary area is cleared before placing, so a shorter dictionary is followed by
    // zeros rather than earlier contents.
    std::fill(r.arm.ram.begin() + area, r.arm.ram.begin() + area + kDictionaryLimit, 0);
    r.arm.code.forget_main_ram(area, kDictionaryLimit);
    KM_CHECK(arm_place(r.arm, kDictionaryAddress, dictionary));
    KM_CHECK(fits_below_stack("dictionary", kDictionaryAddress, dictionary.size()));
    // The heap starts right after the dictionary; allocate rounds it up to 32 on first use.
    r.heap = static_cast<u32>(kDictionaryAddress + dictionary.size());

    // This routine must run before the work buffer is allocated, because its r0 is that buffer's
    // size.
    const u32 work_size = KM_TRY(run_routine(r, kRecogniserWorkSize, {}, kWorkSizeBudget));
    r.parameters = KM_TRY(allocate(r, 16, "parameter block"));
    const u32 work = KM_TRY(allocate(r, work_size, "work buffer"));
    const u32 scratch = KM_TRY(allocate(r, kRecogniserScratchSize, "scratch buffer"));
    // The parameter block holds four words: dictionary address, work buffer, scratch buffer and
    // scratch size. Initialisation receives only the block's address.
    put32(r, r.parameters, kDictionaryAddress);
    put32(r, r.parameters + 4, work);
    put32(r, r.parameters + 8, scratch);
    put32(r, r.parameters + 12, kRecogniserScratchSize);

    const u32 parameters[] = {r.parameters};
    const u32 init = KM_TRY(run_routine(r, kRecogniserInit, parameters, kRecogniserInitBudget));
    // A nonzero r0 is shown signed, so 0xFFFFFFFF reads as -1.
    if (init != 0) return fail("recogniser init returned {}", static_cast<i32>(init));

    r.settings = KM_TRY(allocate(r, 28, "settings block"));
    // The first word equals the block's allocated size of 28. The other values are fixed, and the
    // block is passed unchanged to every recognition.
    put32(r, r.settings, 28);
    put32(r, r.settings + 4, 995'375);
    put16(r, r.settings + 8, 9);
    put16(r, r.settings + 10, 129);
    put16(r, r.settings + 12, 116);
    put16(r, r.settings + 14, 236);
    put16(r, r.settings + 16, 0);
    put16(r, r.settings + 18, 12);
    r.arm.ram[r.settings - kArmRamBase + 20] = 1;  // bytes 21-27 stay zero
    // Everything below heap_mark persists. Each request rewinds to this point, so request blocks
    // never pile up.
    r.heap_mark = r.heap;
    return r;
}

Result<Recognised> recognise(Recogniser& r, const Strokes& strokes) {
    r.heap = r.heap_mark;
    u64 points = 0;
    for (const auto& stroke : strokes) points += stroke.size();
    // Each point takes 4 bytes, and the max keeps a 4-byte block for empty input. For example,
    // strokes of 3 and 5 points give a 32-byte point buffer and a 16-byte stroke table.
    const u32 point_buffer = KM_TRY(allocate(r, std::max<u64>(4 * points, 4), "point buffer"));
    const u32 stroke_table =
        KM_TRY(allocate(r, std::max<u64>(8 * u64{strokes.size()}, 8), "stroke table"));
    const u32 header = KM_TRY(allocate(r, 8, "stroke header"));
    const u32 output = KM_TRY(allocate(r, 24, "output"));
    const u32 work = KM_TRY(allocate(r, 48, "work area"));

    u32 point = point_buffer;
    u32 entry = stroke_table;
    for (const auto& stroke : strokes) {
        // Each 8-byte stroke entry holds the stroke's point count and then the address of its
        // first point.
        put32(r, entry, static_cast<u32>(stroke.size()));
        put32(r, entry + 4, point);
        entry += 8;
        for (const StrokePoint& p : stroke) {
            // Points are packed back to back across all strokes, so each stroke's first point
            // follows the previous stroke's last point.
            put16(r, point, p[0]);
            put16(r, point + 2, p[1]);
            point += 4;
        }
    }
    put32(r, header, static_cast<u32>(strokes.size()));
    put32(r, header + 4, stroke_table);

    // Passed in this order: the parameter and settings blocks from building, then this request's
    // header, output and work blocks.
    const u32 args[] = {r.parameters, r.settings, header, output, work};
    const u32 result = KM_TRY(run_routine(r, kRecogniserRun, args, kRecogniseBudget));
    if (result != 0) return fail("recognise returned {}", static_cast<i32>(result));
    Recognised values{};
    for (std::size_t i = 0; i < kRecognisedCount; ++i)
        values[i] = *arm_read16(r.arm, output + static_cast<u32>(2 * i));
    return values;
}

std::optional<char32_t> recognised_char(u16 value) {
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    // A shift by 0xFEE0 turns 'A' (65) into U+FF21. Values 0xD800-0xDFFF, handled above, are lone
    // UTF-16 halves and not characters.
    if (value >= 33 && value <= 126) return static_cast<char32_t>(value + 0xFEE0);
    return static_cast<char32_t>(value);
}

Result<std::array<std::optional<char32_t>, kRecognisedCount>> recognise_chars(
    Recogniser& recogniser, const Strokes& strokes) {
    const Recognised values = KM_TRY(recognise(recogniser, strokes));
    std::array<std::optional<char32_t>, kRecognisedCount> chars;
    std::ranges::transform(values, chars.begin(), recognised_char);
    return chars;
}

}  // namespace km::scene
