/*
 * Creates decoded-instruction pages on demand and invalidates them after writes. prepare sizes the
 * three per-page tables once, on first need. new_page fills a page with slots that decode on first
 * run, plus a trailing slot that leaves the page, and marks the page in decoded_. forget_decoded
 * points every slot overlapping a written range back at the decoder, in both the ARM and the Thumb
 * table.
 */
#include "guest/code_cache.hpp"

#include <algorithm>

#include "guest/interp_exec.hpp"

namespace km {

using namespace interp;

void CodeCache::prepare() {
    if (!decoded_.empty()) return;
    decoded_.assign(page_count, 0);
    arm_.resize(page_count);
    thumb_.resize(page_count);
}

DecodedOp* CodeCache::new_page(u32 index, bool thumb) {
    prepare();
    const u32 size = thumb ? 2 : 4;
    const u32 slots = page_size / size;
    auto ops = std::make_unique<DecodedOp[]>(slots + 1);
    const u32 first_r15 = start + (index << page_shift) + size;
    for (u32 k = 0; k < slots; ++k)
        ops[k] = {thumb ? &decode_slot<true> : &decode_slot<false>, 0, first_r15 + k * size};
    ops[slots] = {&leave_decoded, 0, first_r15 + slots * size};
    decoded_[index] |= thumb ? 2 : 1;
    auto& slot = (thumb ? thumb_ : arm_)[index];
    slot = std::move(ops);
    return slot.get();
}

void CodeCache::forget_decoded(u32 offset, u64 count) {
    if (decoded_.empty() || offset >= span || count == 0) return;
    const u64 end = std::min<u64>(u64{offset} + count, span);
    for (u64 page = offset >> page_shift; page <= (end - 1) >> page_shift; ++page) {
        if (decoded_[page] == 0) continue;
        const u64 page_start = page << page_shift;
        const u32 first = static_cast<u32>(std::max<u64>(offset, page_start) - page_start);
        const u32 last =
            static_cast<u32>(std::min<u64>(end, page_start + page_size) - 1 - page_start);
        if (DecodedOp* ops = arm_[page].get()) {
            for (u32 k = first / 4; k <= last / 4; ++k) ops[k].run = &decode_slot<false>;
        }
        if (DecodedOp* ops = thumb_[page].get()) {
            for (u32 k = first / 2; k <= last / 2; ++k) ops[k].run = &decode_slot<true>;
        }
    }
}

}  // namespace km
