/*
 * Tests the overlay load, unload and is-loaded natives, each called directly with one id.
 * Overlays::build points the natives' literal words at test-placed records: a table of two slot
 * lists, a slot word per slot and a requested-id word. It then swaps in a copied static image
 * holding overlays 3, 6, 12 and 9, each with its base, bytes and info. Both slots start at
 * 0xFFFFFFFF and the static initialisers are logging stubs. The checks cover slot words, the
 * loaded_overlays list, guest memory, initialiser calls, overlay 6's hooked natives, logging and
 * dump files, and profile segments.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "guest/profile.hpp"
#include "guest/ram.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

constexpr u32 load = 0x020EF978;
constexpr u32 unload = 0x020EF9EC;
constexpr u32 is_loaded = 0x020EFA50;
// Loading this id loads the id held at requested + 4 instead (see the test after the unload of 6).
constexpr u32 requested_id = 0xFFFFFFFF;

// The game's records, where the test puts them.
constexpr u32 slot_lists = 0x02300000;  // the two list addresses
constexpr u32 slot0_list = 0x02300100;
constexpr u32 slot1_list = 0x02300200;
// 0xFFFFFFFF in a slot word means the slot is empty.
constexpr u32 slots = 0x02300300;      // the loaded id of slot 0, then of slot 1
constexpr u32 requested = 0x02300400;  // the requested id at +4

// Overlays 3 and 6 share slot 0 and overlap; 12 and 7 (no image) share slot 1; 9 has an image
// but no slot.
constexpr u32 shared_base = 0x0217C000;
// Overlay 3's loaded range is 0x40 + 0x100 = 0x140 bytes, so it ends at 0x0217C140.
constexpr u32 ov3_size = 0x40;
constexpr u32 ov3_bss = 0x100;
constexpr u32 ov12_base = 0x02200000;
constexpr u32 ov9_base = 0x02250000;
// Both addresses lie inside overlay 6's 0x2000 bytes from 0x0217C000.
constexpr u32 ov6_natives[] = {0x0217CA80, 0x0217CBA8};

// Static initialisers of overlay 3: words f, 0, g at +0x10 of its image.
constexpr u32 sinit_f = 0x02310000;
constexpr u32 sinit_g = 0x02310100;

// The u8 cast wraps, so bytes count up from first modulo 256.
Bytes pattern(u32 size, u8 first) {
    Bytes bytes(size);
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(first + i);
    return bytes;
}

// content comes before m because m is built from a reference to it.
struct Overlays {
    test::SyntheticContent content;
    GuestMachine m;

    static GuestMachine build(test::SyntheticContent& content) {
        const std::pair<u32, u32> words[] = {
            {0x020EF948, slot_lists}, {0x020EF9E4, requested}, {0x020EF9E8, slots},
            {0x020EFA48, requested},  {0x020EFA4C, slots},     {0x020EFA7C, slots},
        };
        for (const auto& [address, value] : words) content.put_word(address, value);
        GuestMachine m = test::make_machine(content);

        // The current image is copied and the copy is edited, so the object the machine pointed to
        // before is left unchanged.
        auto image = std::make_shared<StaticImage>(*m.static_image);
        Bytes ov3 = pattern(ov3_size, 1);
        const u32 sinit[] = {sinit_f, 0, sinit_g};
        // Writes f, 0 and g little-endian at bytes 0x10 to 0x1B. For example, i = 5 takes byte 1
        // of word 1, the zero word.
        for (u32 i = 0; i < 12; ++i) ov3[0x10 + i] = static_cast<u8>(sinit[i / 4] >> (i % 4 * 8));
        image->overlays[3] = {shared_base, ov3};
        // The fields are the bss size, then the initialiser range start and end, which cover the
        // three words written above (0x10 to 0x1C).
        image->overlay_info[3] = {ov3_bss, shared_base + 0x10, shared_base + 0x1C};
        image->overlays[6] = {shared_base, pattern(0x2000, 0x80)};
        image->overlay_info[6] = {0, 0, 0};
        image->overlays[12] = {ov12_base, pattern(0x20, 0x40)};
        // Overlay 12 has 0x10 bytes of bss, which is why its dump is 0x20 + 0x10 = 0x30 bytes.
        image->overlay_info[12] = {0x10, 0, 0};
        image->overlays[9] = {ov9_base, pattern(0x20, 0x20)};
        image->overlay_info[9] = {0, 0, 0};
        m.static_image = image;

        bus_write_u32(m.bus, slot_lists, slot0_list);
        bus_write_u32(m.bus, slot_lists + 4, slot1_list);
        const u32 list0[] = {3, 6, 0xFFFFFFFF};
        // Each list ends at 0xFFFFFFFF. The 9 placed after it is outside slot 1's list, and
        // overlay 7 has no image entry.
        const u32 list1[] = {12, 7, 0xFFFFFFFF, 9};
        for (u32 i = 0; i < 3; ++i) bus_write_u32(m.bus, slot0_list + 4 * i, list0[i]);
        for (u32 i = 0; i < 4; ++i) bus_write_u32(m.bus, slot1_list + 4 * i, list1[i]);
        bus_write_u32(m.bus, slots, 0xFFFFFFFF);
        bus_write_u32(m.bus, slots + 4, 0xFFFFFFFF);
        test::put_logging_stub(m.bus, sinit_f, 0);
        test::put_logging_stub(m.bus, sinit_g, 0);
        return m;
    }

    Overlays() : m(build(content)) {}

    u32 call(u32 routine, u32 id) { return test::call_native(m, routine, {id}).r0; }
    u32 slot(u32 index) const { return bus_read_u32(m.bus, slots + 4 * index); }
    void request(u32 id) { bus_write_u32(m.bus, requested + 4, id); }
    std::vector<u32> listed() const {
        std::vector<u32> ids;
        for (const LoadedOverlay& o : m.loaded_overlays) ids.push_back(o.id);
        return ids;
    }
    // True when both of overlay 6's native addresses are hooked. It also expects the two to agree.
    bool overlay6_armed() const {
        const bool first = is_hooked(m.bus, ov6_natives[0]);
        EXPECT_EQ(is_hooked(m.bus, ov6_natives[1]), first);
        return first;
    }
};

TEST(OverlayNatives, AnIdInNoSlotListChangesNothing) {
    Overlays t;
    EXPECT_EQ(t.call(load, 9), 0u);
    EXPECT_EQ(t.slot(0), 0xFFFFFFFFu);
    EXPECT_EQ(t.slot(1), 0xFFFFFFFFu);
    EXPECT_TRUE(t.m.loaded_overlays.empty());
    EXPECT_EQ(bus_read_bytes(t.m.bus, ov9_base, 0x20), Bytes(0x20, 0));
}

TEST(OverlayNatives, LoadCopiesClearsAndRunsStaticInitialisers) {
    Overlays t;
    // The fill runs 4 bytes past the bss, so the byte after the cleared range shows where clearing
    // stops.
    bus_fill(t.m.bus, shared_base, 0xAA, ov3_size + ov3_bss + 4);
    EXPECT_EQ(t.call(load, 3), 0u);
    ASSERT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    EXPECT_EQ(t.slot(0), 3u);
    ASSERT_EQ(t.m.loaded_overlays.size(), 1u);
    EXPECT_EQ(t.m.loaded_overlays[0].start, shared_base);
    EXPECT_EQ(t.m.loaded_overlays[0].end, shared_base + ov3_size + ov3_bss);
    EXPECT_EQ(bus_read_bytes(t.m.bus, shared_base, 0x10), pattern(0x10, 1));
    EXPECT_EQ(bus_read_bytes(t.m.bus, shared_base + ov3_size, ov3_bss), Bytes(ov3_bss, 0));
    EXPECT_EQ(bus_read_u8(t.m.bus, shared_base + ov3_size + ov3_bss), 0xAAu);
    // The zero word between f and g is skipped.
    const std::vector<test::StubCall> calls = test::stub_calls(t.m.bus);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].address, sinit_f);
    EXPECT_EQ(calls[1].address, sinit_g);
    EXPECT_FALSE(t.overlay6_armed());
}

TEST(OverlayNatives, OverlaySixNativesArmedExactlyWhileItIsListed) {
    Overlays t;
    // Overlay 6 has no static initialisers, so loading it costs nothing.
    EXPECT_EQ(test::call_native(t.m, load, {6}).cost, 0u);  // only initialisers charge
    EXPECT_TRUE(t.overlay6_armed());
    EXPECT_EQ(t.listed(), std::vector<u32>{6});
    t.call(unload, 6);
    EXPECT_FALSE(t.overlay6_armed());
    EXPECT_TRUE(t.listed().empty());
    EXPECT_EQ(t.slot(0), 0xFFFFFFFFu);
    // Unloading leaves memory as it was.
    EXPECT_EQ(bus_read_u8(t.m.bus, shared_base), 0x80u);

    // Overlay 3 replaces overlay 6 while the requested id is 3: the unload of 3 finds 6 in the
    // slot and does nothing, and 3's range takes over 6's entry.
    t.call(load, 6);
    t.request(3);
    // Slot 0 holds 6 while the requested id is 3.
    t.call(load, requested_id);
    EXPECT_EQ(t.slot(0), 3u);
    EXPECT_EQ(t.listed(), std::vector<u32>{3});
    EXPECT_FALSE(t.overlay6_armed());

    // Unloading an id that is not in its slot does nothing.
    t.call(unload, 6);
    EXPECT_EQ(t.slot(0), 3u);
    EXPECT_EQ(t.listed(), std::vector<u32>{3});
}

// Slot 0 holds 3 and 3 is the requested id, so loading 6 first unloads 3.
TEST(OverlayNatives, AnOccupiedSlotFirstUnloadsTheRequestedId) {
    Overlays t;
    t.call(load, 3);
    t.request(3);
    t.call(load, 6);
    EXPECT_EQ(t.slot(0), 6u);
    EXPECT_EQ(t.listed(), std::vector<u32>{6});
    EXPECT_TRUE(t.overlay6_armed());
    // Overlays in the other slot that do not overlap stay listed.
    t.call(load, 12);
    EXPECT_EQ(t.listed(), (std::vector<u32>{6, 12}));
}

TEST(OverlayNatives, AnIdWithoutImageOnlyTakesItsSlot) {
    Overlays t;
    t.call(load, 12);
    EXPECT_EQ(t.call(is_loaded, 12), 1u);
    EXPECT_EQ(t.call(is_loaded, 3), 0u);
    t.request(12);
    t.call(load, 7);
    EXPECT_EQ(t.slot(1), 7u);
    // Overlay 12 is unloaded, and 7 has no image, so loaded_overlays is empty while slot 1 holds
    // 7.
    EXPECT_TRUE(t.listed().empty());  // 12 was unloaded, 7 has nothing to list
    EXPECT_EQ(t.call(is_loaded, 7), 1u);
    EXPECT_EQ(t.call(is_loaded, 12), 0u);
}

TEST(OverlayNatives, LogLineAndMemoryDumps) {
    Overlays t;
    test::TempFolder dir;
    // passes is reported as the frame number in each log line.
    t.m.passes = 42;
    {
        // Both variables are restored when this block ends, before the second part of the test.
        test::ScopedEnv debug("KM_DEBUG_OVL", "1");
        test::ScopedEnv dump("KM_DUMP_OVL", dir.path().string());
        testing::internal::CaptureStderr();
        t.call(load, 3);
        t.call(load, 12);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "frame 42: overlay 3 loaded at 0x217c000 (64 bytes, bss 0x100), sinit "
            "0x217c010..0x217c01c\n"
            "frame 42: overlay 12 loaded at 0x2200000 (32 bytes, bss 0x10), sinit 0x0..0x0\n");
    }
    const auto size = [&](const char* name) { return std::filesystem::file_size(dir / name); };
    EXPECT_EQ(size("ov03_ram.bin"), ov3_size + ov3_bss);
    EXPECT_EQ(size("ov12_ram.bin"), 0x30u);
    std::ifstream in(dir / "ov12_ram.bin", std::ios::binary);
    // 0x40 is the first byte of pattern(0x20, 0x40), overlay 12's image.
    EXPECT_EQ(in.get(), 0x40);

    // A value that is not UTF-8 counts as unset; a dump that cannot be written is dropped.
    test::ScopedEnv debug("KM_DEBUG_OVL", "\xff");
    test::ScopedEnv dump("KM_DUMP_OVL", (dir / "missing").string());
    testing::internal::CaptureStderr();
    t.call(load, 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.slot(0), 6u);
}

// A segment is recorded only once a counter is nonzero.
TEST(OverlayNatives, ProfileSegmentsCarryTheOverlaysOfTheirCounts) {
    Overlays t;
    t.m.profile_counters.assign(kCounterCount, 0);
    t.call(load, 6);  // nothing counted yet: no segment
    EXPECT_TRUE(t.m.profile_segments.empty());
    // Counters are indexed by (address - 0x02000000) / 2. For 0x0217CA80, that is 0xBE540.
    t.m.profile_counters[(0x0217CA80 - 0x02000000) / 2] = 5;
    t.call(unload, 6);
    ASSERT_EQ(t.m.profile_segments.size(), 1u);
    const ProfileSegment& s = t.m.profile_segments[0];
    ASSERT_EQ(s.overlays.size(), 1u);
    EXPECT_EQ(s.overlays[0].id, 6u);
    EXPECT_EQ(s.counts, (std::vector<CountedAddress>{{0x0217CA80, 5}}));
}

}  // namespace
}  // namespace km
