#include "natives/card_natives.hpp"

#include <algorithm>

#include "content/game_fs.hpp"
#include "guest/ram.hpp"
#include "natives/machine.hpp"

namespace km {

void copy_rom_to_guest(MemoryBus& bus, u64 offset, u32 destination, u64 length) {
    for (u64 done = 0; done < length; done += rom_read_chunk) {
        const u64 count = std::min(rom_read_chunk, length - done);
        const Bytes bytes = bus.game_files ? read_rom_bytes(*bus.game_files, offset + done, count)
                                           : Bytes(count, 0);
        bus_write_bytes(bus, destination + static_cast<u32>(done), bytes);
    }
}

}  // namespace km

namespace km::sdk {
namespace {

// The literal word of CARDi_ReadRom that holds the address of the game's ROM base variable.
constexpr u32 rom_base_word = 0x02014CB0;

enum Request : u32 {
    read_backup = 6,
    write_backup = 7,
    program_backup = 8,
    verify_backup = 9,
    erase_page = 10,
    erase_sector = 11,
    erase_chip = 12,
    read_status = 13,
    write_status = 14,
    erase_subsector = 15,
};

// The save memory as the backup requests see it: offsets wrap around its length; an empty one
// reads 0xFF and ignores writes.
class SaveMemory {
  public:
    explicit SaveMemory(Bytes& bytes) : bytes_(bytes) {}

    u8 get(u32 offset) const { return bytes_.empty() ? 0xFF : bytes_[offset % bytes_.size()]; }
    void set(u32 offset, u8 value) {
        if (!bytes_.empty()) bytes_[offset % bytes_.size()] = value;
    }
    bool empty() const { return bytes_.empty(); }

    // How many of `length` bytes from `offset` a request works on. Offsets wrap around the
    // save, but a length past the whole save (a corrupt record can ask for 4 GiB) ends at the
    // save's end instead of going round and round it byte by byte; an empty save counts as
    // the erased memory of a new machine.
    u32 span(u32 offset, u32 length) const {
        const u64 size = bytes_.empty() ? save_memory_size : bytes_.size();
        if (length <= size) return length;
        return static_cast<u32>(size - offset % size);
    }

  private:
    Bytes& bytes_;
};

// Request 6: the save's bytes from `source` to guest memory, in bounded pieces.
void read_save(MemoryBus& bus, const SaveMemory& save, u32 source, u32 destination, u32 length) {
    Bytes piece;
    for (u64 done = 0; done < length; done += rom_read_chunk) {
        piece.resize(std::min<u64>(rom_read_chunk, length - done));
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = save.get(source + static_cast<u32>(done + i));
        bus_write_bytes(bus, destination + static_cast<u32>(done), piece);
    }
}

}  // namespace

std::uint32_t card_read_rom(GuestCore& m, GuestHost& host, Args args) {
    const u32 base = bus_read_u32(m.bus, lit(m, rom_base_word));
    const u32 offset = arg_value(args, 1) + base;
    copy_rom_to_guest(m.bus, offset, arg_value(args, 2), arg_value(args, 3));
    const u32 callback = arg_value(args, 4);
    if (callback != 0) {
        const u32 words[] = {arg_value(args, 5)};
        call_guest_words(m, host, callback, words);
    }
    return 1;
}

std::uint32_t card_read_rom_with_cpu(GuestCore& m, GuestHost&, Args args) {
    const u32 length = arg_value(args, 3);
    copy_rom_to_guest(m.bus, arg_value(args, 2), arg_value(args, 1), length);
    return length;
}

std::uint32_t card_read_rom_id(GuestCore& m, GuestHost&, Args) {
    m.bus.chip_id = machine_of(m).boot_chip_id;
    return m.bus.chip_id;
}

std::uint32_t card_read_rom_status(GuestCore&, GuestHost&, Args) {
    return 0x20;
}

std::uint32_t card_refresh_rom(GuestCore&, GuestHost&, Args) {
    return 0;
}

std::uint32_t card_request(GuestCore& m, GuestHost&, Args args) {
    GuestMachine& machine = machine_of(m);
    MemoryBus& bus = m.bus;
    const u32 common = arg_value(args, 0);
    bus_write_u32(bus, common + 4, (bus_read_u32(bus, common + 4) & ~0x22u) | 2);

    const u32 record = bus_read_u32(bus, common);
    const u32 source = bus_read_u32(bus, record + 12);
    const u32 destination = bus_read_u32(bus, record + 16);
    const u32 asked = bus_read_u32(bus, record + 20);
    SaveMemory save(machine.save_data);
    const u32 id = arg_value(args, 1);
    const u32 length = save.span(id == read_backup ? source : destination, asked);
    bool differs = false;

    switch (id) {
        case read_backup:
            read_save(bus, save, source, destination, length);
            break;
        case write_backup:
        case program_backup:
            // Guest reads change nothing, so an empty save need not read them.
            if (!save.empty())
                for (u32 j = 0; j < length; ++j)
                    save.set(destination + j, bus_read_u8(bus, source + j));
            machine.save_dirty = true;
            break;
        case verify_backup:
            for (u32 i = 0; i < length && !differs; ++i)
                differs = bus_read_u8(bus, source + i) != save.get(destination + i);
            break;
        case erase_page:
        case erase_sector:
        case erase_subsector:
            if (!save.empty())
                for (u32 i = 0; i < length; ++i) save.set(destination + i, 0xFF);
            machine.save_dirty = true;
            break;
        case erase_chip:
            std::ranges::fill(machine.save_data, 0xFF);
            machine.save_dirty = true;
            break;
        case read_status:
            if (destination != 0) bus_write_u8(bus, destination, 0);
            break;
        default:  // 14, write status, and ids outside 6-15: nothing
            break;
    }

    bus_write_u32(bus, record, differs ? 1 : 0);
    return differs ? 0 : 1;
}

}  // namespace km::sdk
