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
// mark at every request. The stack lies below 0x23FE000.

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

// Places the code image, overlay 6 and the dictionary and runs the game's initialisation.
// `budget` bounds each routine's run.
Result<Recogniser> build_recogniser(const StaticImage& image, ByteSpan dictionary,
                                    u64 budget = kArmRunBudget);

// The twelve result values for the strokes.
Result<Recognised> recognise(Recogniser& recogniser, const Strokes& strokes,
                             u64 budget = kArmRunBudget);

// A result value as a character: none for 0 and for 0xD800-0xDFFF, the full-width form of
// 33-126, any other value as it stands.
std::optional<char32_t> recognised_char(u16 value);

// The twelve results as characters.
Result<std::array<std::optional<char32_t>, kRecognisedCount>> recognise_chars(
    Recogniser& recogniser, const Strokes& strokes, u64 budget = kArmRunBudget);

}  // namespace km::scene
