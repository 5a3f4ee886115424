#pragma once
// The interpreter's decoded instructions, kept beside the memory they were read from. Code runs
// from the instruction TCM window 0x1FF8000-0x1FFFFFF and from main RAM 0x2000000-0x23FFFFF,
// which meet: together they form one span, cut into 1 KiB pages. A page is decoded on first
// use, separately for ARM and Thumb, one instruction at a time as each first runs.
//
// A decoded instruction stays valid while its bytes and its hook bit stay the same, so every
// write into the span must reach `forget`: the bus's write paths and the hook tables do that
// (see ram.hpp).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace km {

struct GuestCpu;
namespace interp {
struct Ctx;
}

// One decoded instruction: the handler that runs it, the instruction itself, and the value r15
// holds while it runs (its address + 4 in ARM, + 2 in Thumb), which stays with the slot.
// A handler runs its instruction and goes on to the next slot itself while the run allows
// (`left` instructions more, see interp_exec.hpp).
struct DecodedOp {
    std::uint32_t (*run)(GuestCpu& cpu, interp::Ctx& x, DecodedOp* op, std::uint32_t left);
    std::uint32_t word;
    std::uint32_t r15;
};

class CodeCache {
  public:
    static constexpr std::uint32_t start = 0x1FF8000;
    static constexpr std::uint32_t span = 0x408000;
    static constexpr std::uint32_t page_shift = 10;
    static constexpr std::uint32_t page_size = 1u << page_shift;
    static constexpr std::uint32_t page_count = span >> page_shift;
    // Pages of main RAM come after those of the instruction TCM.
    static constexpr std::uint32_t main_ram_first_page = (0x2000000 - start) >> page_shift;

    CodeCache() = default;
    // Decoded instructions are derived from memory: a copy of the bus decodes afresh.
    CodeCache(const CodeCache&) {}
    CodeCache& operator=(const CodeCache&) {
        *this = CodeCache();
        return *this;
    }
    CodeCache(CodeCache&&) noexcept = default;
    CodeCache& operator=(CodeCache&&) noexcept = default;

    // Drops what was decoded from [offset, offset + count) of the span (offsets from `start`;
    // the part of a range beyond the span is ignored).
    void forget(std::uint32_t offset, std::uint64_t count) {
        if (offset >= span || decoded_.empty() || count == 0) return;
        const std::uint64_t last = std::min<std::uint64_t>(offset + count, span) - 1;
        if ((last >> page_shift) - (offset >> page_shift) <= 1 &&
            decoded_[offset >> page_shift] == 0 && decoded_[last >> page_shift] == 0) [[likely]]
            return;
        forget_decoded(offset, count);
    }
    // The same for `count` bytes of the ITCM at `index` (its window opens the span).
    void forget_itcm(std::uint32_t index, std::uint64_t count) { forget(index, count); }
    // The same for `count` bytes of main RAM at `index`.
    void forget_main_ram(std::uint32_t index, std::uint64_t count) {
        forget(index + (main_ram_first_page << page_shift), count);
    }
    // Allocates the page tables, so that `decoded_pages` stays where it is from then on.
    void prepare();

    // Per page, whether it holds decoded instructions (bit 0 ARM, bit 1 Thumb); empty until the
    // first page is decoded.
    const std::vector<std::uint8_t>& decoded_pages() const { return decoded_; }

    // The decoded instructions of the page holding `offset` in the given state (one per word
    // for ARM, per halfword for Thumb, and one past the end that leaves the page), created
    // undecoded when missing.
    DecodedOp* page(std::uint32_t offset, bool thumb) {
        auto& pages = thumb ? thumb_ : arm_;
        const std::uint32_t index = offset >> page_shift;
        if (!pages.empty() && pages[index]) [[likely]]
            return pages[index].get();
        return new_page(index, thumb);
    }

  private:
    void forget_decoded(std::uint32_t offset, std::uint64_t count);
    DecodedOp* new_page(std::uint32_t index, bool thumb);

    std::vector<std::uint8_t> decoded_;
    std::vector<std::unique_ptr<DecodedOp[]>> arm_;
    std::vector<std::unique_ptr<DecodedOp[]>> thumb_;
};

}  // namespace km
