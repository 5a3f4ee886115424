/*
 * Builds a synthetic cartridge image in memory for tests. CartridgeBuilder collects header fields,
 * a static ARM9 image, autoloads, overlays and a tree of folders and files through chained
 * setters. build() lays the ROM out in order: a 0x4000-byte header area, the ARM9 image, the
 * overlay table, an ARM7 image, the file name table, the file allocation table, the file data and
 * a signature, each aligned to 0x200. It then fills the header words that point at these parts.
 * The returned Cartridge holds the ROM, its layout and each named file's start and end, which
 * file_bytes and write_files read back.
 */
#include "support/cartridge.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/lz_encode.hpp"

namespace km::test {
namespace {

// Unlike a plain store, this grows the vector with zeros when the position lies past its end, so
// tables can be built by appending.
void put_u16(Data& out, std::size_t at, std::uint32_t value) {
    if (out.size() < at + 2) out.resize(at + 2);
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Data& out, std::size_t at, std::uint32_t value) {
    if (out.size() < at + 4) out.resize(at + 4);
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

void append_u16(Data& out, std::uint32_t value) {
    put_u16(out, out.size(), value);
}
void append_u32(Data& out, std::uint32_t value) {
    put_u32(out, out.size(), value);
}

// Pads with zeros up to the next multiple of to, and does nothing when the size is already
// aligned.
void align(Data& out, std::size_t to) {
    while (out.size() % to != 0) out.push_back(0);
}

std::uint32_t u32_of(std::size_t value) {
    if (value > 0xFFFFFFFFu) throw std::invalid_argument("synthetic cartridge over 4 GiB");
    return static_cast<std::uint32_t>(value);
}

// Splits at every slash and keeps empty parts: "a//b" gives "a", "", "b", and "a/" ends with an
// empty part.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = path.find('/', from);
        const std::size_t to = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(from, to - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return parts;
}

}  // namespace

Data pattern_bytes(std::size_t size, std::uint32_t seed) {
    // Short runs of a few values with some variation: compresses well under every LZ flavour
    // without being all one byte.
    Data data(size);
    // The state is mixed from the seed and advanced once every 16 bytes, so bytes repeat in runs
    // of 16. Values lie in 0 to 6, with 0x40 added in the second half of each 64-byte span, and
    // the same seed always gives the same bytes.
    std::uint32_t state = seed * 2654435761u + 12345;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 16 == 0) state = state * 1103515245u + 12345;
        data[i] = static_cast<std::uint8_t>((state >> 16) % 7 + (i % 64 < 32 ? 0 : 0x40));
    }
    return data;
}

Data Cartridge::file_bytes(std::string_view path) const {
    for (const CartFile& file : files)
        if (file.path == path) return Data(rom.begin() + file.start, rom.begin() + file.end);
    throw std::invalid_argument("no such file in the synthetic cartridge");
}

void Cartridge::write_files(const std::filesystem::path& folder) const {
    for (const CartFile& file : files) {
        const std::filesystem::path target = folder / file.path;
        std::filesystem::create_directories(target.parent_path());
        // Each file is written to folder / its cartridge path; missing folders are created and
        // existing files are overwritten.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(rom.data() + file.start), file.end - file.start);
    }
}

CartridgeBuilder::CartridgeBuilder() {
    title("KALIMORA");
    static_ = pattern_bytes(cart_voice_room + 0x1C00, 1);
    // The voice tables get contents of their own, so a pack that cuts the wrong bytes shows.
    for (std::size_t i = 0; i < 0x80; ++i)
        static_[0xFBC00 + i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < 0x3600; ++i)
        static_[0x112E00 + i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    // Folder 0 is the root, with an empty name and itself as parent; folder_index starts every
    // walk there.
    folders_.push_back({"", 0, {}});
}

CartridgeBuilder& CartridgeBuilder::title(std::string_view text) {
    return title_bytes(Data(text.begin(), text.end()));
}

CartridgeBuilder& CartridgeBuilder::title_bytes(const Data& bytes) {
    // A shorter title leaves the rest of the 12-byte field zero in the ROM.
    if (bytes.size() > 12) throw std::invalid_argument("title over 12 bytes");
    title_ = bytes;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::game_code(std::string_view code) {
    if (code.size() != 4) throw std::invalid_argument("game code of 4 bytes");
    game_code_ = code;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::capacity(std::uint8_t value) {
    capacity_ = value;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::arm9_ram(std::uint32_t address) {
    arm9_ram_ = address;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::static_size(std::size_t size) {
    // Truncates or zero-extends the static image, including the bytes set by the constructor.
    static_.resize(size);
    return *this;
}

CartridgeBuilder& CartridgeBuilder::static_bytes(std::size_t offset, const Data& bytes) {
    if (static_.size() < offset + bytes.size()) static_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
}

CartridgeBuilder& CartridgeBuilder::module_params(bool present) {
    params_ = present;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::module_params_at(std::uint32_t offset) {
    params_at_ = offset;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::compressed_arm9(bool on, std::size_t tail) {
    compressed_ = on;
    tail_ = tail;
    return *this;
}

CartridgeBuilder& CartridgeBuilder::autoload(std::uint32_t address, Data bytes, std::uint32_t bss) {
    autoloads_.push_back({address, std::move(bytes), bss});
    return *this;
}

CartridgeBuilder& CartridgeBuilder::overlay(CartOverlay overlay) {
    overlays_.push_back(std::move(overlay));
    return *this;
}

// Walks the path from the root one part at a time. At each step it reuses a subfolder of that name
// or appends a new folder whose parent is the current one, so repeated paths share folders. An
// empty path means the root.
std::size_t CartridgeBuilder::folder_index(std::string_view path) {
    std::size_t current = 0;
    if (path.empty()) return current;
    for (const std::string& name : split_path(path)) {
        std::size_t found = folders_.size();
        // If several subfolders share a name, the last one wins.
        for (const auto& [is_folder, index] : folders_[current].entries)
            if (is_folder && folders_[index].name == name) found = index;
        if (found == folders_.size()) {
            folders_.push_back({name, current, {}});
            folders_[current].entries.push_back({true, found});
        }
        current = found;
    }
    return current;
}

CartridgeBuilder& CartridgeBuilder::folder(std::string_view path) {
    folder_index(path);
    return *this;
}

CartridgeBuilder& CartridgeBuilder::file(std::string_view path, Data bytes) {
    // Splits at the last slash, so "a/b/c.bin" goes into folder "a/b" as "c.bin"; a path without a
    // slash goes into the root.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return file_named("", std::string(path), std::move(bytes));
    return file_named(path.substr(0, slash), std::string(path.substr(slash + 1)), std::move(bytes));
}

CartridgeBuilder& CartridgeBuilder::file_named(std::string_view folder, std::string name,
                                               Data bytes) {
    const std::size_t index = folder_index(folder);
    // Files are not deduplicated: adding the same path twice makes two entries with the same name.
    folders_[index].entries.push_back({false, files_.size()});
    files_.emplace_back(std::move(name), std::move(bytes));
    return *this;
}

CartridgeBuilder& CartridgeBuilder::pad_to(std::size_t size) {
    pad_to_ = size;
    return *this;
}

Cartridge CartridgeBuilder::build() const {
    Cartridge cart;
    CartLayout& layout = cart.layout;
    Data& rom = cart.rom;
    // The header area starts zero-filled, and its fields are written at the end, once the layout
    // is known.
    rom.assign(0x4000, 0);

    // Header: title, game code, maker, capacity.
    std::copy(title_.begin(), title_.end(), rom.begin());
    std::copy(game_code_.begin(), game_code_.end(), rom.begin() + 0x0C);
    rom[0x10] = '0';
    rom[0x11] = '1';
    rom[0x14] = capacity_;

    // Static image: own part, autoload data, autoload list (12 bytes an entry: address, size,
    // bss). The module parameters point at them by guest address.
    Data image = static_;
    // Autoload data follows the static part, and the 12-byte list entries follow the data.
    // data_start, list_start and list_end are therefore offsets within the image.
    const std::size_t data_start = image.size();
    for (const CartAutoload& autoload : autoloads_)
        image.insert(image.end(), autoload.bytes.begin(), autoload.bytes.end());
    const std::size_t list_start = image.size();
    for (const CartAutoload& autoload : autoloads_) {
        append_u32(image, autoload.address);
        append_u32(image, u32_of(autoload.bytes.size()));
        append_u32(image, autoload.bss);
    }
    const std::size_t list_end = image.size();
    // Module parameters, relative to their magic word at params_at_: -28 autoload list start,
    // -24 list end, -20 autoload data start, -8 compressed static end, +0 the magic.
    const auto param = [&](int relative, std::uint32_t value) {
        // Positions before the image start are skipped, so a params_at_ below 28 drops the leading
        // words. The bounds check below keeps the words after the magic inside the image.
        const long long at = static_cast<long long>(params_at_) + relative;
        if (at >= 0) put_u32(image, static_cast<std::size_t>(at), value);
    };
    if (params_) {
        if (params_at_ + 8 > image.size())
            throw std::invalid_argument("module parameters past the static image");
        // Each pointer is a guest address: arm9_ram_ plus the offset within the image.
        param(-28, arm9_ram_ + u32_of(list_start));
        param(-24, arm9_ram_ + u32_of(list_end));
        param(-20, arm9_ram_ + u32_of(data_start));
        param(-16, 0);
        param(-12, 0);
        // Written as 0 here and replaced below when the image is compressed.
        param(-8, 0);
        param(-4, 0x04027531);
        param(0, 0xDEC00621);
        param(4, 0x2106C0DE);
        layout.module_params = params_at_;
    }

    Data arm9;
    if (compressed_) {
        if (!params_)
            throw std::invalid_argument("a compressed ARM9 image needs module parameters");
        // The tail is clamped so the module parameters, up to the word after the magic, stay in
        // the uncompressed head. Example: a 0x1000-byte image with params_at_ 0x800 allows at most
        // 0x1000 - 0x808 = 0x7F8 bytes of tail.
        const std::size_t tail = std::min(tail_, image.size() - (params_at_ + 8));
        const std::size_t head = image.size() - tail;
        const Data encoded =
            blz_encode(Data(image.begin() + static_cast<std::ptrdiff_t>(head), image.end()));
        // This word lies inside the head, so it must be written before the head is copied. It
        // holds the guest address of the end of the compressed image.
        param(-8, arm9_ram_ + u32_of(head + encoded.size()));
        arm9.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(head));
        arm9.insert(arm9.end(), encoded.begin(), encoded.end());
    } else {
        arm9 = image;
    }
    // static_image keeps the uncompressed image, including that end address.
    cart.static_image = image;
    cart.arm9 = arm9;

    layout.arm9_offset = 0x4000;
    layout.arm9_size = u32_of(arm9.size());
    layout.arm9_ram = arm9_ram_;
    rom.insert(rom.end(), arm9.begin(), arm9.end());
    align(rom, 0x200);

    // File ids: the overlays first, then each folder's files in folder order.
    std::vector<std::uint16_t> first_id(folders_.size(), 0);
    std::vector<std::uint16_t> file_id(files_.size(), 0);
    // Overlays take ids 0 up to their count. Then folders, in creation order, number their files
    // in entry order. first_id records each folder's first id even when the folder holds no files.
    std::size_t next_id = overlays_.size();
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        first_id[f] = static_cast<std::uint16_t>(next_id);
        for (const auto& [is_folder, index] : folders_[f].entries)
            if (!is_folder) file_id[index] = static_cast<std::uint16_t>(next_id++);
    }
    // Folder ids start at 0xF000 in the name table, so file ids must stay below that.
    if (next_id > 0xF000) throw std::invalid_argument("too many files for the file tables");

    // Overlay table: 32 bytes an entry.
    std::vector<Data> overlay_files;
    Data table;
    for (std::size_t i = 0; i < overlays_.size(); ++i) {
        const CartOverlay& ov = overlays_[i];
        Data stored = ov.compressed ? blz_encode(ov.bytes) : ov.bytes;
        std::uint32_t flags = 0;
        // Bit 24 marks a compressed overlay. With length_in_flags, the low 24 bits also hold the
        // stored length. The size word written below is the uncompressed size.
        if (ov.compressed)
            flags = (1u << 24) | (ov.length_in_flags ? u32_of(stored.size()) & 0xFFFFFF : 0);
        append_u32(table, ov.id);
        append_u32(table, ov.ram_address);
        append_u32(table, u32_of(ov.bytes.size()));
        append_u32(table, ov.bss);
        append_u32(table, ov.sinit_start);
        append_u32(table, ov.sinit_end);
        // An overlay's file id is its index i, which matches the ids reserved above.
        append_u32(table, u32_of(i));
        append_u32(table, flags);
        overlay_files.push_back(std::move(stored));
        cart.overlay_file_ids.push_back(static_cast<std::uint16_t>(i));
    }
    cart.overlays = overlays_;
    layout.ovt_offset = u32_of(rom.size());
    layout.ovt_size = u32_of(table.size());
    rom.insert(rom.end(), table.begin(), table.end());
    align(rom, 0x200);

    // A small ARM7 image, which no file covers.
    layout.arm7_offset = u32_of(rom.size());
    const Data arm7 = pattern_bytes(0x400, 7);
    layout.arm7_size = u32_of(arm7.size());
    rom.insert(rom.end(), arm7.begin(), arm7.end());
    align(rom, 0x200);

    // File name table: 8-byte folder records (entry list offset, first file id, folder count for
    // the root or parent id), then each folder's entry list: a length byte (bit 7 for a
    // subfolder), the name, and for a subfolder its id; a zero byte ends the list.
    Data fnt(8 * folders_.size(), 0);
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        // Each folder record points at its entry list by an offset from the table start, which is
        // the table's size at this moment. Example: a root holding folder "a" that holds file "x"
        // has records ending at 16. The root list 81 'a' 01 F0 00 starts at 16, and folder a's
        // list 01 'x' 00 starts at 21.
        put_u32(fnt, 8 * f, u32_of(fnt.size()));
        put_u16(fnt, 8 * f + 4, first_id[f]);
        // The root's third field is the folder count; every other folder stores 0xF000 plus its
        // parent's index.
        put_u16(fnt, 8 * f + 6,
                f == 0 ? u32_of(folders_.size()) : 0xF000 + u32_of(folders_[f].parent));
        for (const auto& [is_folder, index] : folders_[f].entries) {
            const std::string& name = is_folder ? folders_[index].name : files_[index].first;
            if (name.size() > 127) throw std::invalid_argument("name over 127 bytes");
            fnt.push_back(static_cast<std::uint8_t>(name.size() | (is_folder ? 0x80 : 0)));
            fnt.insert(fnt.end(), name.begin(), name.end());
            if (is_folder) append_u16(fnt, 0xF000 + u32_of(index));
        }
        fnt.push_back(0);
    }
    layout.fnt_offset = u32_of(rom.size());
    layout.fnt_size = u32_of(fnt.size());
    rom.insert(rom.end(), fnt.begin(), fnt.end());
    align(rom, 0x200);

    // File allocation table: start and end (one past the last byte) of every file id.
    layout.fat_offset = u32_of(rom.size());
    layout.fat_size = u32_of(8 * next_id);
    // The table is reserved zero-filled here and filled in by place as each file's data is
    // appended.
    rom.resize(rom.size() + layout.fat_size, 0);
    align(rom, 0x200);
    // place records the start and the end before padding, so the alignment bytes after a file fall
    // outside its range.
    const auto place = [&](std::uint16_t id, const Data& bytes) {
        const std::uint32_t start = u32_of(rom.size());
        rom.insert(rom.end(), bytes.begin(), bytes.end());
        put_u32(rom, layout.fat_offset + 8u * id, start);
        put_u32(rom, layout.fat_offset + 8u * id + 4, u32_of(rom.size()));
        align(rom, 0x200);
        return start;
    };
    // Data order is the overlays, then files in the order they were added, which can differ from
    // id order.
    for (std::size_t i = 0; i < overlay_files.size(); ++i)
        place(static_cast<std::uint16_t>(i), overlay_files[i]);
    std::vector<std::uint32_t> file_start(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i)
        file_start[i] = place(file_id[i], files_[i].second);

    // The named files in the order a walk of the tables meets them.
    const auto walk = [&](auto&& self, std::size_t f, const std::string& prefix) -> void {
        // The walk is depth first: a subfolder's files are listed when its entry is met, with its
        // name and a slash added to the prefix, giving paths such as "a/x".
        for (const auto& [is_folder, index] : folders_[f].entries) {
            if (is_folder) {
                self(self, index, prefix + folders_[index].name + "/");
            } else {
                const std::uint32_t start = file_start[index];
                cart.files.push_back({file_id[index], prefix + files_[index].first, start,
                                      start + u32_of(files_[index].second.size())});
            }
        }
    };
    walk(walk, 0, "");

    // The signature lies at the used size.
    layout.used_size = u32_of(rom.size());
    // used_size marks where the signature starts; any padding comes after it.
    const Data signature = pattern_bytes(0x88, 99);
    rom.insert(rom.end(), signature.begin(), signature.end());
    align(rom, 0x200);
    // pad_to only grows the ROM; a smaller value has no effect.
    if (rom.size() < pad_to_) rom.resize(pad_to_, 0);

    put_u32(rom, 0x20, layout.arm9_offset);
    // The ARM9 header words are its ROM offset, arm9_ram_ + 0x800, arm9_ram_, and its stored size,
    // which is the compressed size when compression is on.
    put_u32(rom, 0x24, arm9_ram_ + 0x800);
    put_u32(rom, 0x28, arm9_ram_);
    put_u32(rom, 0x2C, layout.arm9_size);
    put_u32(rom, 0x30, layout.arm7_offset);
    put_u32(rom, 0x34, 0x02380000);
    put_u32(rom, 0x38, 0x02380000);
    put_u32(rom, 0x3C, layout.arm7_size);
    put_u32(rom, 0x40, layout.fnt_offset);
    put_u32(rom, 0x44, layout.fnt_size);
    put_u32(rom, 0x48, layout.fat_offset);
    put_u32(rom, 0x4C, layout.fat_size);
    put_u32(rom, 0x50, layout.ovt_offset);
    put_u32(rom, 0x54, layout.ovt_size);
    put_u32(rom, 0x80, layout.used_size);
    put_u32(rom, 0x84, 0x4000);
    return cart;
}

}  // namespace km::test
