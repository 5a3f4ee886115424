#pragma once
// Synthetic cartridge dumps for tests. No machine has the game, so every test of the content
// store, and many later ones, stands on dumps built here: a cartridge header with the game code,
// an ARM9 image (stored plain or compressed bottom-up) with its module parameters and autoload
// blocks, overlays, the file name and allocation tables with nested folders, and the files.
//
// The builder writes every structure from the cartridge's layout as the hardware and the game
// define it, with its own offsets, never with the readers' constants, so that a reader that
// misreads an offset is caught by its test rather than copying the mistake.
//
// Usage:
//     auto cart = CartridgeBuilder()
//                     .title("KALIMORA")
//                     .file("data/a.bin", bytes)
//                     .overlay({.id = 3, .ram_address = 0x02200000, .bytes = code, .compressed =
//                     true}) .build();
//     cart.rom            // the dump
//     cart.static_image   // what decoding its ARM9 image must give
//     cart.files          // its named files in table walk order
//
// Later fixtures add game archives and script files as ordinary files (see archive_writer.hpp).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

// Guest addresses of the ARM9 image and the voice tables the game's code holds.
inline constexpr std::uint32_t cart_arm9_ram = 0x02000000;
inline constexpr std::uint32_t cart_voice_table0 = 0x020FBC00;  // 0x80 bytes
inline constexpr std::uint32_t cart_voice_table1 = 0x02112E00;  // 0x3600 bytes
inline constexpr std::size_t cart_voice_room = 0x116400;        // static image size holding both

struct CartOverlay {
    std::uint32_t id = 0;
    std::uint32_t ram_address = 0x02200000;
    Data bytes;  // the decoded overlay
    std::uint32_t bss = 0;
    std::uint32_t sinit_start = 0;
    std::uint32_t sinit_end = 0;
    bool compressed = false;      // stored bottom-up compressed, flag bit 24 set
    bool length_in_flags = true;  // compressed: write the compressed length (else 0, "whole file")
};

struct CartAutoload {
    std::uint32_t address = 0;
    Data bytes;
    std::uint32_t bss = 0;
};

// One named file of the cartridge, as the tables describe it.
struct CartFile {
    std::uint16_t id = 0;
    std::string path;  // folders and name joined with '/'
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// Where the builder put things (ROM offsets and sizes as written into the header).
struct CartLayout {
    std::uint32_t arm9_offset = 0, arm9_size = 0, arm9_ram = 0;
    std::uint32_t arm7_offset = 0, arm7_size = 0;
    std::uint32_t fnt_offset = 0, fnt_size = 0;
    std::uint32_t fat_offset = 0, fat_size = 0;
    std::uint32_t ovt_offset = 0, ovt_size = 0;
    std::uint32_t used_size = 0;      // header 0x80: where the 0x88-byte signature lies
    std::uint32_t module_params = 0;  // offset of the module parameters' magic in the static image
};

struct Cartridge {
    Data rom;
    Data static_image;            // the decoded ARM9 static image, autoload data and list included
    Data arm9;                    // the ARM9 area as stored in the dump
    std::vector<CartFile> files;  // named files in the order the tables are walked
    std::vector<CartOverlay> overlays;
    std::vector<std::uint16_t> overlay_file_ids;  // file id of each overlay, in table order
    CartLayout layout;

    // The bytes of a named file.
    Data file_bytes(std::string_view path) const;
    // Writes every named file under `folder`, at its path (what the extractor's fs/ must equal).
    void write_files(const std::filesystem::path& folder) const;
};

class CartridgeBuilder {
  public:
    CartridgeBuilder();

    // Header: title (raw bytes, up to 12; no zero is added when all 12 are used), game code (raw
    // bytes, 4), capacity byte 0x14.
    CartridgeBuilder& title(std::string_view text);
    CartridgeBuilder& title_bytes(const Data& bytes);
    CartridgeBuilder& game_code(std::string_view code);
    CartridgeBuilder& capacity(std::uint8_t value);
    CartridgeBuilder& arm9_ram(std::uint32_t address);

    // The static image's own part (before the autoload data). The default is 0x118000 bytes of a
    // compressible pattern with the voice tables filled, so the code stage succeeds. A
    // compressed image needs a compressible end: the voice tables themselves are not.
    CartridgeBuilder& static_size(std::size_t size);
    // Writes bytes into the static image at an offset from its start (growing it when needed).
    CartridgeBuilder& static_bytes(std::size_t offset, const Data& bytes);

    // Module parameters: present by default, magic at offset 0x800; nothing is written outside the
    // image when the offset is below 28.
    CartridgeBuilder& module_params(bool present);
    CartridgeBuilder& module_params_at(std::uint32_t offset);

    // Stores the ARM9 image compressed bottom-up: the last `tail` bytes of the static image are
    // compressed, the rest is stored as is (and holds the module parameters).
    CartridgeBuilder& compressed_arm9(bool on, std::size_t tail = 0x2000);

    CartridgeBuilder& autoload(std::uint32_t address, Data bytes, std::uint32_t bss = 0);
    CartridgeBuilder& overlay(CartOverlay overlay);

    // A named file (folders created from the path) and an empty folder. Entries of a folder keep
    // the order in which they were first named.
    CartridgeBuilder& file(std::string_view path, Data bytes);
    CartridgeBuilder& folder(std::string_view path);
    // A file whose name is taken as is (it may hold '/' or be empty), in the folder at `folder`.
    CartridgeBuilder& file_named(std::string_view folder, std::string name, Data bytes);

    // Pads the dump with zeros to at least this size.
    CartridgeBuilder& pad_to(std::size_t size);

    Cartridge build() const;

  private:
    struct Folder {
        std::string name;
        std::size_t parent = 0;
        std::vector<std::pair<bool, std::size_t>> entries;  // (is folder, index)
    };
    std::size_t folder_index(std::string_view path);

    Data title_;
    std::string game_code_ = "QMRJ";
    std::uint8_t capacity_ = 9;
    std::uint32_t arm9_ram_ = cart_arm9_ram;
    Data static_;
    bool params_ = true;
    std::uint32_t params_at_ = 0x800;
    bool compressed_ = false;
    std::size_t tail_ = 0x2000;
    std::vector<CartAutoload> autoloads_;
    std::vector<CartOverlay> overlays_;
    std::vector<Folder> folders_;                      // 0 is the root
    std::vector<std::pair<std::string, Data>> files_;  // name and bytes
    std::size_t pad_to_ = 0;
};

// A compressible filler: `size` bytes of a repeating pattern seeded by `seed`.
Data pattern_bytes(std::size_t size, std::uint32_t seed);

}  // namespace km::test
