/*
 * Checks decoding of Nitro textures into RGBA8 images. decode_nitro_texture reads a NitroTexture's
 * texels from a TextureSource, which is a shared byte buffer with offsets for the texel data, the
 * palette and the two 4x4 areas. It takes its colours from a PaletteChoice: a palette offset in
 * the source, no palette, or an explicit colour list. Tests cover each format, colour-0
 * transparency, magenta for missing colours, read-past-end errors and the 4x4 block modes. They
 * then compare against decode_texture_rgba on random memory, look textures and palettes up by name
 * in a library, and run the kmdev model-texture command, checking its PNG against reference_texel.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "nitro/nns3d_texture.hpp"
#include "render3d/image_png.hpp"
#include "render3d/texture.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;
using Pixel = std::array<u8, 4>;

// Texel offset 0; the parameter word carries the format from bit 26 and the transparency flag in
// bit 29, matching the separate format and transparent fields.
NitroTexture texture(u32 format, u32 width, u32 height, bool transparent = false) {
    return {"t",    0,          width, height, format << 26 | (transparent ? 1u << 29 : 0u),
            format, transparent};
}

// Texel bytes at 0, then the palette colours.
TextureSource source(const Data& texels, const std::vector<u16>& colours = {}) {
    // Each colour is appended low byte first. The palette offset is the texel length, and both 4x4
    // offsets stay unset until a test sets them.
    Data bytes = texels;
    for (u16 c : colours) bytes.push_back(static_cast<u8>(c)), bytes.push_back(c >> 8);
    return {std::make_shared<const Bytes>(bytes), 0, texels.size(), std::nullopt, std::nullopt};
}

Pixel pixel(const RgbaImage& image, u32 x, u32 y) {
    // Four bytes per pixel, in rows of image.width pixels.
    const u8* p = &image.pixels[(y * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// The colour the decoder yields where a palette colour is absent or no palette is given.
constexpr Pixel kMagentaPixel(u8 alpha) {
    return {255, 0, 255, alpha};
}

TEST(NitroTextureDecode, IndexedFormats) {
    // Colours have 5 bits per channel with red lowest: red, green, blue, white, then (1, 1, 1) and
    // (3, 3, 3), which scale by 255 / 31 to 8 and 24.
    const std::vector<u16> colours = {0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x0421, 0x0C63};
    const PaletteChoice own = SourcePalette{0};
    const struct {
        const char* what;
        NitroTexture texture;
        Data texels;
        PaletteChoice palette;
        Pixel first, second;  // texels 0 and 1
    } cases[] = {
        {"16-colour, colour 0 transparent",
         texture(3, 2, 1, true),
         {0x30},
         own,
         {255, 0, 0, 0},
         {255, 255, 255, 255}},
        {"16-colour, colour 0 drawn",
         texture(3, 2, 1),
         {0x30},
         own,
         {255, 0, 0, 255},
         {255, 255, 255, 255}},
        {"4-colour, two bits a texel",
         texture(2, 4, 1, true),
         {0b11100100},
         own,
         {255, 0, 0, 0},
         {0, 255, 0, 255}},
        {"256-colour, past the palette list",
         texture(4, 2, 1),
         {5, 6},
         own,
         {24, 24, 24, 255},
         kMagentaPixel(255)},
        {"A3I5", texture(1, 2, 1), {0xE5, 0x25}, own, {24, 24, 24, 255}, {24, 24, 24, 36}},
        {"A5I3", texture(6, 2, 1), {0xF9, 0x0A}, own, {0, 255, 0, 255}, {0, 0, 255, 8}},
        {"no palette",
         texture(6, 2, 1),
         {0xF9, 0x0A},
         NoPalette{},
         kMagentaPixel(255),
         kMagentaPixel(8)},
        {"a list of colours",
         texture(4, 2, 1),
         {0, 1},
         std::vector<u16>{0x7FFF},
         {255, 255, 255, 255},
         kMagentaPixel(255)},
        {"direct colour",
         texture(7, 2, 1),
         {0x1F, 0x80, 0xE0, 0x03},
         NoPalette{},
         {255, 0, 0, 255},
         {0, 255, 0, 0}},
    };
    // In 0x30 the low nibble is texel 0 (colour 0) and the high nibble is texel 1 (white). A3I5
    // byte 0x25 is index 5 with alpha 1, so alpha is 1 * 255 / 7 = 36. A5I3 byte 0x0A is index 2
    // with alpha 1, so alpha is 255 / 31 = 8. Index 6 of the six colours and index 1 of the
    // one-colour list are past their colours and turn magenta. Direct value 0x03E0 has bit 15
    // clear, so its alpha is 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = decode_nitro_texture(source(c.texels, colours), c.texture, c.palette);
        ASSERT_TRUE(image.has_value()) << image.error().text;
        EXPECT_EQ(pixel(*image, 0, 0), c.first);
        EXPECT_EQ(pixel(*image, 1, 0), c.second);
    }

    // A palette running past the end of the file: the colours that are there, magenta after.
    Data cut = {0x10, 0x32};
    cut.insert(cut.end(), {0x1F, 0x00, 0xE0, 0x03, 0x00});  // two colours and a lone byte
    // Texels 0 to 3 are indices 0, 1, 2 and 3. With the palette at offset 2, colours 0 and 1 are
    // whole, colour 2 has only one byte and colour 3 has none. The texture is not transparent, so
    // colour 0 is drawn opaque.
    TextureSource short_palette = source(cut);
    short_palette.palette_data = 2;
    const auto image = decode_nitro_texture(short_palette, texture(3, 4, 1), SourcePalette{0});
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(pixel(*image, 0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*image, 1, 0), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*image, 2, 0), kMagentaPixel(255));
    EXPECT_EQ(pixel(*image, 3, 0), kMagentaPixel(255));
}

TEST(NitroTextureDecode, EmptyPicturesAndErrors) {
    const std::vector<u16> colours(16, 0x7FFF);
    // Formats 0 and 8 produce an all-zero image whatever the texels hold.
    for (u32 format : {0u, 8u}) {
        const auto image =
            decode_nitro_texture(source(Data(64, 0xFF)), texture(format, 8, 8), SourcePalette{0});
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->pixels, Bytes(8 * 8 * 4, 0));
    }
    // 15 bytes of direct colour for 8 texels: the last texel is one byte short.
    EXPECT_EQ(decode_nitro_texture(source(Data(15, 0)), texture(7, 8, 1), NoPalette{}).error().text,
              "read past end at 0xe");
    TextureSource past = source(Data(3, 0));
    // Moving the texel offset to 9 puts the first read beyond the three bytes.
    past.texture_data = 9;
    EXPECT_EQ(decode_nitro_texture(past, texture(7, 8, 1), NoPalette{}).error().text,
              "read past end at 0x9");
    // The indexed formats report "texture data past end" rather than a read error for the same
    // shortage.
    EXPECT_EQ(decode_nitro_texture(source(Data(3, 0)), texture(3, 8, 1), NoPalette{}).error().text,
              "texture data past end at 0x3");
    EXPECT_EQ(decode_nitro_texture(past, texture(1, 8, 1), NoPalette{}).error().text,
              "texture data past end at 0x9");

    TextureSource no_4x4 = source(Data(64, 0));
    // Format 5 needs both 4x4 offsets: it fails first without the texel one, and with only that
    // one set it fails on the index.
    EXPECT_EQ(decode_nitro_texture(no_4x4, texture(5, 8, 8), NoPalette{}).error().text,
              "no 4x4 block");
    no_4x4.texel4x4_data = 0;
    EXPECT_EQ(decode_nitro_texture(no_4x4, texture(5, 8, 8), NoPalette{}).error().text,
              "no 4x4 index");
}

TEST(NitroTextureDecode, Compressed4x4) {
    // One block: texel word, index word, then the colours from the palette base.
    const auto block_source = [](u32 word, u16 index, const std::vector<u16>& colours) {
        Data bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(word >> (8 * i)));
        bytes.push_back(static_cast<u8>(index));
        bytes.push_back(static_cast<u8>(index >> 8));
        // The palette offset is the six-byte length here, so the block's colour addresses count
        // from offset 6.
        TextureSource s = source(bytes, colours);
        s.texel4x4_data = 0;
        s.index4x4_data = 4;
        return s;
    };
    // Texels 0, 1, 2, 3 in the first row; the rest colour 0.
    const u32 word = 0b11100100;
    const struct {
        u16 index;
        std::vector<u16> colours;
        PaletteChoice palette;
        std::array<Pixel, 4> row;
    } cases[] = {
        {0x4001,
         {0, 0, 0x001F, 0x7C00},
         SourcePalette{0},
         {{{255, 0, 0, 255}, {0, 0, 255, 255}, {127, 0, 127, 255}, {0, 0, 0, 0}}}},
        {0x0000,
         {0x001F, 0x7C00, 0x03E0, 0x7FFF},
         NoPalette{},
         {{{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}, {0, 0, 0, 0}}}},
        {0x8000,
         {0x7FFF, 0x001F, 0x7C00, 0x03E0, 0x0421},
         SourcePalette{2},
         {{{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}, {8, 8, 8, 255}}}},
        // (5 * 255 + 3 * 8) >> 3 = 162, (3 * 255 + 5 * 8) >> 3 = 100
        {0xC000,
         {0x001F, 0x0001},
         std::vector<u16>{0x7C00},
         {{{255, 0, 0, 255}, {8, 0, 0, 255}, {162, 0, 0, 255}, {100, 0, 0, 255}}}},
    };
    // The index word's top two bits pick the mode, and its low bits give a colour address in
    // 4-byte steps. 0x4001 starts at colour 2, and mode 1 gives the mean for texel 2 and
    // transparency for texel 3. Mode 0 also leaves texel 3 transparent, and mode 2 reads a fourth
    // colour. SourcePalette{2} skips the leading white. The NoPalette and colour-list cases still
    // take their block colours from the source.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const auto image = decode_nitro_texture(block_source(word, c.index, c.colours),
                                                texture(5, 4, 4), c.palette);
        ASSERT_TRUE(image.has_value()) << image.error().text;
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(pixel(*image, x, 0), c.row[x]) << x;
        // Texel (3, 3) has bits 0 in the word, so it shows colour 0 like the first texel.
        EXPECT_EQ(pixel(*image, 3, 3), c.row[0]);
    }

    // No rows of blocks: all zero.
    const auto flat = decode_nitro_texture(block_source(word, 0, {0x7FFF, 0x7FFF}),
                                           texture(5, 8, 2), SourcePalette{0});
    // A height of 2 holds no full row of 4-high blocks.
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->pixels, Bytes(8 * 2 * 4, 0));

    // Reads stop at the first one past the end: here colour 3 of mode 2 (at 6 + 6).
    EXPECT_EQ(decode_nitro_texture(block_source(word, 0x8000, {1, 2, 3}), texture(5, 4, 4),
                                   SourcePalette{0})
                  .error()
                  .text,
              "read past end at 0xc");
    // Mode 1 reads no colour 2, so the same palette is enough.
    EXPECT_TRUE(
        decode_nitro_texture(block_source(word, 0x4000, {1, 2}), texture(5, 4, 4), SourcePalette{0})
            .has_value());
}

// Decodes the same texels with the emulated 3D side's decoder, which reads them from texture
// memory, and compares: transparency equal, opaque colours within 2 (alpha within 4, the
// A3I5 alpha rules differing).
TEST(NitroTextureDecode, AgreesWithTheTextureMemoryDecoder) {
    // A fixed seed makes the random memory repeat from run to run.
    std::mt19937 rng(5);
    const u32 base_units = 0x100;  // texels at 0x800 of the image space
    for (u32 format = 1; format <= 7; ++format) {
        for (auto [wlog, hlog] : {std::pair{0u, 0u}, {2u, 1u}, {1u, 3u}}) {
            const bool transparent = rng() % 2;
            // The parameter word holds the texel offset in 8-byte units (0x100, so 0x800), the
            // width and height as shifts of 8, the format and the transparency flag.
            const u32 param =
                base_units | wlog << 20 | hlog << 23 | format << 26 | (transparent ? 1u << 29 : 0u);
            const u32 pltt_base = rng() % 4;
            // The 4x4 index area starts at 0x20000. Clearing the low six bits of each index word's
            // high byte leaves the mode bits and an address taken from the low byte only.
            Data image(0x30000), palette(0x2000);
            for (auto& b : image) b = static_cast<u8>(rng());
            for (auto& b : palette) b = static_cast<u8>(rng());
            // Index words of the 4x4 format keep their colours inside the palette copy.
            for (std::size_t i = 0x20000; i < image.size(); i += 2) image[i + 1] &= 0xC0;
            const TextureMemory memory{image, palette};
            const FloatImage expected = decode_texture_rgba(memory, param, pltt_base);
            const Bytes theirs = collect_rgba8_bytes(expected);

            Data joined = image;
            joined.insert(joined.end(), palette.begin(), palette.end());
            // The palette follows the image in one buffer, so its offset is image.size(); the 4x4
            // texels are read from 0 and the indices from 0x20000.
            const TextureSource ours_source{std::make_shared<const Bytes>(joined), 0, image.size(),
                                            0, 0x20000};
            const NitroTexture tex{"t",    u64{base_units} * 8, 8u << wlog, 8u << hlog, param,
                                   format, transparent};
            // The palette base is in 8-byte units for the 4-colour format and in 16-byte units for
            // the others.
            const u64 offset = u64{pltt_base} * (format == 2 ? 8 : 16);
            const auto ours = decode_nitro_texture(ours_source, tex, SourcePalette{offset});
            ASSERT_TRUE(ours.has_value()) << ours.error().text;
            ASSERT_EQ(ours->pixels.size(), theirs.size());
            int mismatches = 0;
            // Stops after five mismatches so one bad format does not flood the output.
            for (std::size_t p = 0; p < theirs.size() && mismatches < 5; p += 4) {
                const u8* a = &ours->pixels[p];
                const u8* b = &theirs[p];
                // Both decoders must agree on whether alpha is zero; colours and alpha are
                // compared only for opaque texels.
                bool same = (a[3] == 0) == (b[3] == 0);
                if (same && a[3] != 0) {
                    for (int k = 0; k < 3; ++k) same = same && std::abs(a[k] - b[k]) <= 2;
                    same = same && std::abs(a[3] - b[3]) <= 4;
                }
                if (!same) {
                    ++mismatches;
                    ADD_FAILURE() << "format " << format << " texel " << p / 4 << ": ours ("
                                  << +a[0] << ", " << +a[1] << ", " << +a[2] << ", " << +a[3]
                                  << "), theirs (" << +b[0] << ", " << +b[1] << ", " << +b[2]
                                  << ", " << +b[3] << ")";
                }
            }
        }
    }
}

NitroTextureLibrary library_of(std::initializer_list<test::Tex0Plan> plans) {
    NitroTextureLibrary library;
    // Each plan becomes a BTX0 file holding one TEX0 block, and all of them load into the same
    // library.
    for (const auto& plan : plans)
        load_texture_file(library, test::nitro3d_file("BTX0", {test::tex0_block(plan)}));
    return library;
}

TEST(NitroTextureLookup, ByName) {
    test::Tex0Plan plan;
    // "broken" has format 4 and a texel offset of 0xFFFF eight-byte units, far past the 32 texel
    // bytes.
    plan.textures = {{"wall", 3u << 26}, {"broken", (4u << 26) | 0xFFFF}};
    plan.palettes = {{"pl", 0}, {"other", 1}, {"pl", 2}};
    plan.texture_data = Data(32, 0x10);
    plan.palette_data = Data(64, 0);
    plan.palette_data[16] = 0x1F;  // colour 0 of the later "pl": red
    const NitroTextureLibrary library = library_of({plan});

    // Two palettes are named "pl"; the lookup returns the later one, whose value 2 in 8-byte units
    // is offset 16.
    EXPECT_EQ(find_palette(library, "wall", "pl")->offset, 16u);
    EXPECT_EQ(find_palette(library, "wall", "none"), nullptr);
    EXPECT_EQ(find_palette(library, "nothing", "pl"), nullptr);
    // The entries are every palette name in order, with duplicates kept.
    EXPECT_EQ(find_texture_entries(library, "wall"),
              (std::vector<std::string>{"pl", "other", "pl"}));
    EXPECT_TRUE(find_texture_entries(library, "nothing").empty());
    EXPECT_FALSE(find_texture(library, "nothing").has_value());
    // find_texture still finds "broken"; only decoding it fails.
    EXPECT_EQ(find_texture(library, "broken")->texture->format, 4u);

    NitroMaterial material;
    EXPECT_EQ(material_texture(material, library), nullptr);  // names no texture
    material.texture_name = "wall";
    material.palette_name = "pl";
    // Texel bytes of 0x10 make texel 0 index 0, and the texture has no transparency flag, so pixel
    // (0, 0) is opaque red.
    const DecodedTexture red = material_texture(material, library);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(pixel(*red, 0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(material.decoded_texture, nullptr);  // not kept
    material.palette_name = "missing";
    // An unknown palette name still decodes, with every colour magenta.
    EXPECT_EQ(pixel(*material_texture(material, library), 0, 0), kMagentaPixel(255));
    material.texture_name = "broken";  // its texels lie past the end
    EXPECT_EQ(material_texture(material, library), nullptr);
    material.texture_name = "unknown";
    EXPECT_EQ(material_texture(material, library), nullptr);

    const auto own = std::make_shared<const RgbaImage>(RgbaImage{1, 1, Bytes(4, 9)});
    material.decoded_texture = own;
    // A material that already holds a decoded image gets that image back as it stands.
    EXPECT_EQ(material_texture(material, library), own);
}

// The sample textures' texel (x, y), from the format table.
Pixel reference_texel(const test::Tex0Plan& plan, u32 param, u32 x, u32 y) {
    // Recomputes a texel straight from the plan's bytes and the parameter word, apart from the
    // decoder: width shift at bit 20, format at bit 26, transparency at bit 29, and texel offset
    // in 8-byte units in the low 16 bits.
    const u32 width = 8u << ((param >> 20) & 7);
    const u32 format = (param >> 26) & 7;
    const bool transparent = (param >> 29) & 1;
    const std::size_t offset = (param & 0xFFFF) * 8u;
    const auto colour = [&](std::size_t at) -> Pixel {
        // 5-bit channels scale by 255 / 31, so 31 gives 255 and 1 gives 8.
        const u32 c = plan.palette_data[at] | plan.palette_data[at + 1] << 8;
        return {static_cast<u8>((c & 31) * 255 / 31), static_cast<u8>(((c >> 5) & 31) * 255 / 31),
                static_cast<u8>(((c >> 10) & 31) * 255 / 31), 255};
    };
    const auto with_alpha = [](Pixel p, u32 alpha) {
        p[3] = static_cast<u8>(alpha);
        return p;
    };
    const std::size_t i = y * width + x;
    const Data& t = plan.texture_data;
    switch (format) {
        case 1:
            // The low five bits index the colour, and the top three are alpha scaled by 255 / 7.
            return with_alpha(colour(2 * (t[offset + i] & 31)), (t[offset + i] >> 5) * 255 / 7);
        case 2: {
            // Four texels per byte, lowest bits first; colour 0 is transparent only when the flag
            // is set.
            const u32 index = (t[offset + i / 4] >> (2 * (i % 4))) & 3;
            return with_alpha(colour(2 * index), index == 0 && transparent ? 0 : 255);
        }
        case 3: {
            const u32 index = (t[offset + i / 2] >> (4 * (i % 2))) & 15;
            return with_alpha(colour(2 * index), index == 0 && transparent ? 0 : 255);
        }
        case 4:
            return with_alpha(colour(2 * t[offset + i]),
                              t[offset + i] == 0 && transparent ? 0 : 255);
        case 6:
            // The low three bits index the colour, and the top five are alpha scaled by 255 / 31.
            return with_alpha(colour(2 * (t[offset + i] & 7)), (t[offset + i] >> 3) * 255 / 31);
        case 7: {
            // Two bytes per texel, low byte first; bit 15 gives either full alpha or none.
            const u32 v = t[offset + 2 * i] | t[offset + 2 * i + 1] << 8;
            const u32 c = v & 0x7FFF;
            return {static_cast<u8>((c & 31) * 255 / 31),
                    static_cast<u8>(((c >> 5) & 31) * 255 / 31),
                    static_cast<u8>(((c >> 10) & 31) * 255 / 31),
                    static_cast<u8>(v & 0x8000 ? 255 : 0)};
        }
        default: {  // 5
            // Blocks are numbered row by row. Each has a 4-byte texel word and a 2-byte index
            // word, so the index area offset is half the texel offset.
            const std::size_t block = (y / 4) * (width / 4) + x / 4;
            const Data& w = plan.texel4x4_data;
            const std::size_t wo = offset + 4 * block;
            const u32 word = w[wo] | w[wo + 1] << 8 | w[wo + 2] << 16 | u32{w[wo + 3]} << 24;
            const std::size_t io = offset / 2 + 2 * block;
            const u32 index = plan.index4x4_data[io] | plan.index4x4_data[io + 1] << 8;
            // The low 14 bits address the block colours in 4-byte steps, and the top two bits pick
            // the mode. Each texel takes two bits of the word, row by row.
            const std::size_t a = (index & 0x3FFF) * 4;
            const u32 mode = index >> 14;
            const u32 which = (word >> (2 * (4 * (y % 4) + x % 4))) & 3;
            const Pixel c0 = colour(a), c1 = colour(a + 2);
            const auto mix = [&](u32 w0, u32 w1, u32 shift) {
                Pixel p{0, 0, 0, 255};
                for (int k = 0; k < 3; ++k)
                    p[k] = static_cast<u8>((w0 * c0[k] + w1 * c1[k]) >> shift);
                return p;
            };
            // Values 0 and 1 are the first two colours. Value 2 is the mean in mode 1, a 5:3 mix
            // in mode 3, and otherwise a third colour. Value 3 is a fourth colour in mode 2, a 3:5
            // mix in mode 3, and otherwise transparent black.
            if (which < 2) return which ? c1 : c0;
            if (which == 2)
                return mode == 1 ? mix(1, 1, 1) : mode == 3 ? mix(5, 3, 3) : colour(a + 4);
            if (mode == 2) return colour(a + 6);
            return mode == 3 ? mix(3, 5, 3) : Pixel{0, 0, 0, 0};
        }
    }
}

TEST(KmdevModelTexture, WritesEveryFormatAsThePicture) {
    test::TempFolder folder;
    const test::Tex0Plan plan = test::sample_textures();
    const Data file = test::nitro3d_file("BTX0", {test::tex0_block(plan)});
    const std::string path = (folder / "set.nsbtx").string();
    test::write_test_file(path, std::string(file.begin(), file.end()));
    const std::string out = (folder / "out.png").string();

    ASSERT_EQ(plan.textures.size(), 7u);
    // Each sample texture is decoded by kmdev with palette pal_a and checked pixel by pixel
    // against reference_texel.
    for (const auto& [name, param] : plan.textures) {
        SCOPED_TRACE(name);
        const auto run =
            test::run_program(KMDEV_PATH, {"model-texture", path, name, "--palette", "pal_a", out});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const u32 width = 8u << ((param >> 20) & 7), height = 8u << ((param >> 23) & 7);
        // kmdev prints the width, height and format taken from the parameter word.
        EXPECT_EQ(run.out, fmt::format("{}x{} format {}\n", width, height, (param >> 26) & 7));
        const auto png = read_png(out).value();
        ASSERT_EQ(png.width, width);
        ASSERT_EQ(png.height, height);
        for (u32 y = 0; y < height; ++y)
            for (u32 x = 0; x < width; ++x) {
                const u8* p = &png.bytes[(y * width + x) * 4];
                ASSERT_EQ((Pixel{p[0], p[1], p[2], p[3]}), reference_texel(plan, param, x, y))
                    << x << ", " << y;
            }
    }

    // An unknown texture name and an unknown palette name each make kmdev exit with 1 and print
    // the name it could not find.
    for (const auto& [args, text] :
         {std::pair<std::vector<std::string>, std::string>{{"nothing", out},
                                                           "no texture nothing\n"},
          {{"pal16", "--palette", "pal_z", out}, "no palette pal_z\n"}}) {
        std::vector<std::string> full = {"model-texture", path};
        full.insert(full.end(), args.begin(), args.end());
        const auto run = test::run_program(KMDEV_PATH, full);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, text);
    }
}

}  // namespace
}  // namespace km
