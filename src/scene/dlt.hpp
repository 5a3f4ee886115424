#pragma once
// The game's handwriting recogniser, run from the game's own code: its code image, overlay 6 and
// its dictionary are placed in a stand-alone machine, its initialisation runs once, and each
// request places the pen strokes in the machine's RAM, runs the recognition routine and reads back
// twelve result values.
//
// RAM layout: the code image and overlay 6 at their addresses; the dictionary at 0x2280000 (at
// most 0x180000 bytes, so that it ends by the end of RAM); above it a heap whose every block
// starts at the heap pointer rounded up to 32 and is zero-filled: the parameter block, the work
// and scratch buffers and the settings block once, then the request layout anew from the heap
// mark at every request. The stack lies below 0x23FE000, and the dictionary and the heap stay
// below the room kept for it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"
#include "scene/arm.hpp"

namespace km::scene {

inline constexpr u32 kDictionaryAddress = 0x2280000;
inline constexpr u32 kDictionaryLimit = 0x180000;
// The routines of overlay 6 (Thumb): the work buffer's size, initialisation, recognition.
inline constexpr u32 kRecogniserWorkSize = 0x216AA39;
inline constexpr u32 kRecogniserInit = 0x216C871;
inline constexpr u32 kRecogniserRun = 0x216C8A5;
inline constexpr u32 kRecogniserScratchSize = 500;
inline constexpr std::size_t kRecognisedCount = 12;
// The stack's room below kArmStackTop, which the dictionary and the heap must leave free. On the
// console the game's main stack lives in the 16 KiB data TCM; this is four times all of it.
inline constexpr u32 kRecogniserStackRoom = 0x10000;
inline constexpr u32 kRecogniserHeapEnd = kArmStackTop - kRecogniserStackRoom;
// The instructions each routine may run. The tests' stand-ins take 3, 3 and 24; the game's own
// are not at hand to measure. The work-size routine only answers a size; initialisation and
// recognition work over the dictionary while the player waits, and get more than a second of the
// console's ARM9 each (44,500,000 instructions a second: 85 a tick, 523,656 ticks a second), a
// wide margin, while a routine that never returns still ends in a fraction of a second.
inline constexpr u64 kWorkSizeBudget = 1'000'000;
inline constexpr u64 kRecogniserInitBudget = 50'000'000;
inline constexpr u64 kRecogniseBudget = 50'000'000;

struct Recogniser {
    StandaloneArm arm;
    u32 heap = 0;        // the next free byte
    u32 parameters = 0;  // the parameter block
    u32 settings = 0;    // the settings block
    u32 heap_mark = 0;   // the heap pointer after initialisation
};

// One pen point: its two values, copied unchanged.
using StrokePoint = std::array<u16, 2>;
using Strokes = std::vector<std::vector<StrokePoint>>;

using Recognised = std::array<u16, kRecognisedCount>;

// Reads the folder's code image (load_static_image) and assets/dltjdb.dat, then builds.
Result<Recogniser> open_recogniser(const std::filesystem::path& content);

// Places the code image, overlay 6 and the dictionary and runs the game's initialisation. A
// dictionary or block that does not fit below the stack's room fails by its size.
Result<Recogniser> build_recogniser(const StaticImage& image, ByteSpan dictionary);

// The twelve result values for the strokes.
Result<Recognised> recognise(Recogniser& recogniser, const Strokes& strokes);

// A result value as a character: none for 0 and for 0xD800-0xDFFF, the full-width form of
// 33-126, any other value as it stands.
std::optional<char32_t> recognised_char(u16 value);

// The twelve results as characters.
Result<std::array<std::optional<char32_t>, kRecognisedCount>> recognise_chars(
    Recogniser& recogniser, const Strokes& strokes);

}  // namespace km::scene
