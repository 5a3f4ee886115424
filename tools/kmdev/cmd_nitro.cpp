// kmdev nitro FILE: the blocks of a NITRO file and, for 2D files and texture sets, their fields.

#include <memory>

#include "kmdev.hpp"
#include "nitro/nns2d.hpp"
#include "nitro/nns2d_cells.hpp"
#include "nitro/nns3d.hpp"
#include "platform/files.hpp"

namespace {

// run_nitro has already made sure the file holds at least four bytes, so the magic slice below
// stays within the buffer.
int print_3d(const std::shared_ptr<const km::Bytes>& file) {
    const auto blocks = km::read_nitro_3d_blocks(*file);
    if (!blocks) return kmdev::fail(blocks.error().text);
    fmt::print("magic: {}\n", std::string(file->begin(), file->begin() + 4));
    // Blocks are listed in the order the returned container iterates them, before any TEX0
    // parsing.
    for (const auto& [tag, block] : *blocks)
        fmt::print("block {}: offset {:#x} size {:#x}\n", tag, block.offset, block.size);
    const auto tex0 = blocks->find("TEX0");
    // A 3D file without a TEX0 block stops after its block list and still succeeds.
    if (tex0 == blocks->end()) return 0;
    // The texture set is parsed from the shared file at the TEX0 block's offset.
    const auto set = km::parse_tex0(file, tex0->second.offset);
    if (!set) return kmdev::fail(set.error().text);
    fmt::print("texture data {:#x}, 4x4 texels {:#x}, 4x4 indices {:#x}, palettes {:#x}\n",
               set->texture_data, set->texel4x4_data, set->index4x4_data, set->palette_data);
    // The suffix appears only on textures whose colour 0 is transparent.
    for (const auto& t : set->textures)
        fmt::print("texture {}: {}x{} format {} param {:#010x} texels at {:#x}{}\n", t.name,
                   t.width, t.height, t.format, t.param, t.texel_offset,
                   t.colour0_transparent ? " colour 0 transparent" : "");
    for (const auto& p : set->palettes) fmt::print("palette {}: offset {:#x}\n", p.name, p.offset);
    return 0;
}

void print_cells(const km::NitroCellBank& bank) {
    fmt::print("cells: {}, mapping {}, extended {}\n", bank.cells.size(), bank.mapping,
               bank.extended ? 1 : 0);
    for (std::size_t i = 0; i < bank.cells.size(); ++i) {
        const km::NitroCell& cell = bank.cells[i];
        fmt::print("cell {}: attributes {:#x}, {} objects", i, cell.attributes, cell.oams.size());
        // Bounds are optional; when present, their four values follow the object count on the same
        // line.
        if (cell.bounds) {
            const auto& b = *cell.bounds;
            fmt::print(" bounds {} {} {} {}", b[0], b[1], b[2], b[3]);
        }
        fmt::print("\n");
        for (std::size_t j = 0; j < cell.oams.size(); ++j) {
            const auto& a = cell.oams[j];
            // Each object's three 16-bit attribute words are shown as 0x plus 4 hex digits.
            fmt::print("  object {}: {:#06x} {:#06x} {:#06x}\n", j, a[0], a[1], a[2]);
        }
    }
}

void print_animations(const km::NitroAnimationBank& bank) {
    fmt::print("sequences: {}\n", bank.sequences.size());
    for (std::size_t i = 0; i < bank.sequences.size(); ++i) {
        const km::NitroSequence& s = bank.sequences[i];
        fmt::print(
            "sequence {}: frame type {}, sequence type {}, play mode {}, loop start {}, {} "
            "frames\n",
            i, s.frame_type, s.sequence_type, s.play_mode, s.loop_start, s.frames.size());
        for (std::size_t j = 0; j < s.frames.size(); ++j) {
            const km::NitroFrame& f = s.frames[j];
            fmt::print("  frame {}: cell {}, duration {}", j, f.cell, f.duration);
            // Rotation and scale print only when all three are present, and the offset only when
            // both parts are.
            if (f.rotation && f.scale_x && f.scale_y)
                fmt::print(", rotation {}, scale {} {}", *f.rotation, *f.scale_x, *f.scale_y);
            if (f.offset_x && f.offset_y) fmt::print(", offset {} {}", *f.offset_x, *f.offset_y);
            fmt::print("\n");
        }
    }
}

// After the block table, each known tag found in it runs its own parser over the whole file. The
// first parse failure ends the command, with the lines already printed left in place.
int print_2d(km::ByteSpan file) {
    const auto table = km::read_nitro_blocks(file);
    if (!table) return kmdev::fail(table.error().text);
    fmt::print("magic: {}\n", table->magic);
    for (const auto& [tag, block] : table->blocks)
        fmt::print("block {}: data {:#x} length {:#x}\n", tag, block.start, block.length);
    if (table->blocks.contains("CHAR")) {
        const auto c = km::parse_ncgr(file);
        if (!c) return kmdev::fail(c.error().text);
        fmt::print(
            "characters: {}x{} tiles, {} bits per pixel, mapping {:#x}, layout flag {}, {} bytes\n",
            c->width_tiles, c->height_tiles, c->bits_per_pixel, c->mapping, c->layout_flag,
            c->data.size());
    }
    if (table->blocks.contains("PLTT")) {
        const auto p = km::parse_nclr(file);
        if (!p) return kmdev::fail(p.error().text);
        fmt::print("palette: {} colours, depth code {}, {} bits per pixel\n", p->colours.size(),
                   p->depth_code, p->bits_per_pixel);
    }
    if (table->blocks.contains("SCRN")) {
        const auto s = km::parse_nscr(file);
        if (!s) return kmdev::fail(s.error().text);
        fmt::print("screen: {}x{} pixels, colour mode {}, format {}, {} bytes\n", s->width,
                   s->height, s->colour_mode, s->format, s->data.size());
    }
    if (table->blocks.contains("CEBK")) {
        const auto bank = km::parse_ncer(file);
        if (!bank) return kmdev::fail(bank.error().text);
        print_cells(*bank);
    }
    if (table->blocks.contains("ABNK")) {
        const auto bank = km::parse_nanr(file);
        if (!bank) return kmdev::fail(bank.error().text);
        print_animations(*bank);
    }
    return 0;
}

int run_nitro(const kmdev::Args& args);
const kmdev::Command nitro_command{"nitro", "FILE", run_nitro};

int run_nitro(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(nitro_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto file = std::make_shared<const km::Bytes>(std::move(*bytes));
    // A first byte of 'B' and a fourth byte of '0' route the file to the 3D printer, as with BMD0,
    // BTX0, BCA0 and BVA0. Everything else, including a file under four bytes, goes to the 2D
    // reader.
    if (file->size() >= 4 && file->at(0) == 'B' && (file->at(3) == '0')) return print_3d(file);
    return print_2d(*file);
}

const kmdev::Register registered_nitro{nitro_command};

}  // namespace
