#include <gtest/gtest.h>

#include <string_view>

#include "render3d/texture.hpp"

namespace km {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// TEXIMAGE_PARAM from its fields, written from the register layout.
std::uint32_t param_of(unsigned format, unsigned size_s, unsigned size_t_,
                       std::uint32_t offset8 = 0, std::uint32_t flags = 0) {
    return offset8 | size_s << 20 | size_t_ << 23 | format << 26 | flags;
}
constexpr std::uint32_t kRepeatS = 1u << 16, kRepeatT = 1u << 17, kFlipS = 1u << 18,
                        kFlipT = 1u << 19, kColour0 = 1u << 29;

// Flat copies of the texture image and palette spaces, filled by hand.
struct Memory {
    Bytes8 image = Bytes8(kTexImageSpaceSize);
    Bytes8 palette = Bytes8(kTexPaletteSpaceSize);

    void colour(std::size_t offset, std::uint16_t bgr555) {
        palette[offset] = static_cast<std::uint8_t>(bgr555);
        palette[offset + 1] = static_cast<std::uint8_t>(bgr555 >> 8);
    }
    TextureMemory view() const { return {image, palette}; }
};

Rgba rgb(unsigned r, unsigned g, unsigned b, float a = 1.0f) {
    return {static_cast<float>(r) / 31, static_cast<float>(g) / 31, static_cast<float>(b) / 31, a};
}
std::uint16_t bgr(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint16_t>(r | g << 5 | b << 10);
}

void expect_rgba(const std::optional<Rgba>& actual, const Rgba& expected, const char* what) {
    ASSERT_TRUE(actual.has_value()) << what;
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR((*actual)[c], expected[c], 1e-6) << what << " channel " << c;
}

TEST(TexelFetch, A3I5AlphaBits) {
    Memory m;
    m.colour(0x20 + 5 * 2, bgr(31, 0, 10));  // PLTT_BASE 2: palette at 0x20
    const std::uint32_t param = param_of(1, 0, 0);
    const unsigned widened[8] = {0, 4, 9, 13, 18, 22, 27, 31};
    for (unsigned a3 = 0; a3 < 8; ++a3) {
        m.image[a3] = static_cast<std::uint8_t>(a3 << 5 | 5);
        const auto texel = sample_texel(m.view(), param, 2, static_cast<std::int32_t>(a3), 0);
        if (a3 == 0) {
            EXPECT_FALSE(texel.has_value());
        } else {
            expect_rgba(texel, rgb(31, 0, 10, static_cast<float>(widened[a3]) / 31), "a3i5");
        }
    }
    // A5I3: five alpha bits and eight colours.
    m.colour(0x20 + 7 * 2, bgr(1, 2, 3));
    m.image[0] = 17 << 3 | 7;
    m.image[1] = 0 << 3 | 7;
    expect_rgba(sample_texel(m.view(), param_of(6, 0, 0, 0, kColour0), 2, 0, 0),
                rgb(1, 2, 3, 17.0f / 31), "a5i3");
    EXPECT_FALSE(sample_texel(m.view(), param_of(6, 0, 0), 2, 1, 0).has_value());
}

TEST(TexelFetch, ColourZeroTransparencyAndPaletteUnits) {
    Memory m;
    // Palette with colour i at 2 * i, so a fetched colour names its offset.
    for (unsigned i = 0; i < 256; ++i) m.colour(2 * i, bgr(i & 31, i >> 5, 1));
    // Texel 0 of each paletted format holds index 0, texel 1 index 1.
    m.image[0] = 0b0100;                     // 4-colour: texel 0 = 0, texel 1 = 1
    m.image[0x100] = 0x10;                   // 16-colour at 8-byte offset 0x20: low nibble first
    m.image[0x200] = 0, m.image[0x201] = 1;  // 256-colour at offset 0x40
    struct Case {
        const char* what;
        std::uint32_t param;
        std::uint32_t pltt_base;
        unsigned first_colour;  // palette entry of index 0 (as 2-byte units from the space's start)
    } cases[] = {
        {"4-colour", param_of(2, 0, 0), 1, 4},         // 8-byte unit: PLTT_BASE 1 at offset 8
        {"16-colour", param_of(3, 0, 0, 0x20), 1, 8},  // 16-byte unit: offset 16
        {"256-colour", param_of(4, 0, 0, 0x40), 1, 8},
    };
    for (const Case& t : cases) {
        const unsigned c0 = t.first_colour, c1 = t.first_colour + 1;
        expect_rgba(sample_texel(m.view(), t.param, t.pltt_base, 0, 0), rgb(c0 & 31, c0 >> 5, 1),
                    t.what);
        expect_rgba(sample_texel(m.view(), t.param, t.pltt_base, 1, 0), rgb(c1 & 31, c1 >> 5, 1),
                    t.what);
        EXPECT_FALSE(sample_texel(m.view(), t.param | kColour0, t.pltt_base, 0, 0).has_value())
            << t.what;
        expect_rgba(sample_texel(m.view(), t.param | kColour0, t.pltt_base, 1, 0),
                    rgb(c1 & 31, c1 >> 5, 1), t.what);
    }
    // Bit 29 means nothing to direct colour: bit 15 alone decides.
    m.image[0x400] = 0x00, m.image[0x401] = 0x80;
    m.image[0x402] = 0xFF, m.image[0x403] = 0x7F;
    expect_rgba(sample_texel(m.view(), param_of(7, 0, 0, 0x80, kColour0), 0, 0, 0), rgb(0, 0, 0),
                "direct");
    EXPECT_FALSE(sample_texel(m.view(), param_of(7, 0, 0, 0x80), 0, 1, 0).has_value());
    EXPECT_FALSE(sample_texel(m.view(), param_of(0, 0, 0), 0, 0, 0).has_value());
}

TEST(TexelFetch, RepeatFlipAndClamp) {
    // An 8 x 8 256-colour texture whose texel at (s, t) is 1 + s + 8t, palette colour i = (i, 0,
    // 0).
    Memory m;
    for (unsigned i = 0; i < 64; ++i) m.image[i] = static_cast<std::uint8_t>(1 + i);
    for (unsigned i = 0; i < 256; ++i) m.colour(2 * i, bgr(i & 31, i >> 5, 0));
    // The texel number (s + 8t) that a fetch landed on, read back from its colour.
    const auto texel_at = [&](std::uint32_t flags, std::int32_t s, std::int32_t t) {
        const Rgba c = sample_texel(m.view(), param_of(4, 0, 0, 0, flags), 0, s, t).value();
        const auto index = static_cast<std::int32_t>(c[0] * 31 + 0.5f) +
                           32 * static_cast<std::int32_t>(c[1] * 31 + 0.5f);
        return index - 1;
    };
    struct Case {
        std::uint32_t flags;
        std::int32_t coordinate;
        std::int32_t texel_s;
    } cases[] = {
        {0, -1, 0},
        {0, 8, 7},
        {kFlipS, -1, 0},
        {kFlipS, 8, 7},
        {kRepeatS, -1, 7},
        {kRepeatS, 8, 0},
        {kRepeatS | kFlipS, -1, 0},
        {kRepeatS | kFlipS, 8, 7},
        {kRepeatS | kFlipS, 17, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texel_at(c.flags, c.coordinate, 2), c.texel_s + 16)
            << c.flags << " " << c.coordinate;
    // T wraps by its own bits.
    EXPECT_EQ(texel_at(kRepeatT, 3, -1), 3 + 8 * 7);
    EXPECT_EQ(texel_at(kRepeatS, 3, -1), 3);
}

TEST(TexelFetch, Compressed4x4Modes) {
    Memory m;
    // 8 x 8 texture at texel offset 0x40000 (the third slot): four blocks; block texels count
    // 0, 1, 2, 3 along each row. Its index data sits at 0x20000 + 0x10000.
    const std::uint32_t base = 0x40000;
    for (unsigned block = 0; block < 4; ++block)
        for (unsigned row = 0; row < 4; ++row) m.image[base + block * 4 + row] = 0b11100100;
    // Block b uses mode b and colours at (PLTT_BASE * 16) + (4 * b) * 4.
    for (unsigned block = 0; block < 4; ++block) {
        const std::uint16_t word = static_cast<std::uint16_t>(block << 14 | (4 * block));
        m.image[0x30000 + 2 * block] = static_cast<std::uint8_t>(word);
        m.image[0x30000 + 2 * block + 1] = static_cast<std::uint8_t>(word >> 8);
        for (unsigned c = 0; c < 4; ++c)
            m.colour(0x10 + 16 * block + 2 * c, bgr(8 * c, 31 - 8 * c, block));
    }
    const std::uint32_t param = param_of(5, 0, 0, base / 8);
    const Rgba c0_1 = rgb(0, 31, 1), c1_1 = rgb(8, 23, 1);
    const Rgba c0_3 = rgb(0, 31, 3), c1_3 = rgb(8, 23, 3);
    const auto mixed = [](const Rgba& a, const Rgba& b, float wa) {
        return Rgba{a[0] * wa + b[0] * (1 - wa), a[1] * wa + b[1] * (1 - wa),
                    a[2] * wa + b[2] * (1 - wa), 1};
    };
    // Block 0 (s 0-3, t 0-3) mode 0; block 1 (s 4-7) mode 1; block 2 (t 4-7) mode 2; block 3
    // mode 3.
    expect_rgba(sample_texel(m.view(), param, 1, 0, 0), rgb(0, 31, 0), "mode 0 texel 0");
    expect_rgba(sample_texel(m.view(), param, 1, 2, 3), rgb(16, 15, 0), "mode 0 texel 2");
    EXPECT_FALSE(sample_texel(m.view(), param, 1, 3, 1).has_value());
    expect_rgba(sample_texel(m.view(), param, 1, 5, 0), c1_1, "mode 1 texel 1");
    expect_rgba(sample_texel(m.view(), param, 1, 6, 0), mixed(c0_1, c1_1, 0.5f), "mode 1 texel 2");
    EXPECT_FALSE(sample_texel(m.view(), param, 1, 7, 2).has_value());
    expect_rgba(sample_texel(m.view(), param, 1, 2, 4), rgb(16, 15, 2), "mode 2 texel 2");
    expect_rgba(sample_texel(m.view(), param, 1, 3, 7), rgb(24, 7, 2), "mode 2 texel 3");
    expect_rgba(sample_texel(m.view(), param, 1, 6, 5), mixed(c0_3, c1_3, 5.0f / 8),
                "mode 3 texel 2");
    expect_rgba(sample_texel(m.view(), param, 1, 7, 5), mixed(c0_3, c1_3, 3.0f / 8),
                "mode 3 texel 3");
}

TEST(TexelFetch, DecodesWholeTextures) {
    Memory m;
    m.colour(2, bgr(31, 31, 31));
    // 16 x 8 16-colour texture, colour 0 transparent: a column of index 1 at s = 3.
    for (unsigned t = 0; t < 8; ++t) m.image[t * 8 + 1] = 0x10;
    const FloatImage image = decode_texture_rgba(m.view(), param_of(3, 1, 0, 0, kColour0), 0);
    ASSERT_EQ(image.width, 16u);
    ASSERT_EQ(image.height, 8u);
    for (std::uint64_t t = 0; t < 8; ++t)
        for (std::uint64_t s = 0; s < 16; ++s)
            EXPECT_EQ(image.at(s, t), (s == 3 ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 0}))
                << s << "," << t;
    const FloatImage none = decode_texture_rgba(m.view(), param_of(0, 2, 1), 0);
    EXPECT_EQ(none.width * none.height, 32u * 16u);
    for (const Rgba& p : none.pixels) EXPECT_EQ(p, (Rgba{0, 0, 0, 0}));
}

// The FNV-1a 64 of the bytes from the given start, written out again here.
std::uint64_t fnv(std::uint64_t state, const Bytes8& bytes) {
    for (std::uint8_t b : bytes) {
        state ^= b;
        state *= 0x100000001b3ull;
    }
    return state;
}

TEST(TextureKeys, Fnv1aPublishedVectors) {
    const auto of = [](std::string_view text) {
        return fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(of(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(of("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(of("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(key_hex(0x0123456789abcdefull), "0123456789abcdef");
    EXPECT_EQ(key_hex(0xabc), "0000000000000abc");
}

TEST(TextureKeys, CoverContentNotPlacement) {
    // 8 x 16 16-colour texture: 64 texel bytes, 32 palette bytes.
    const std::uint32_t param = param_of(3, 0, 1);
    Bytes8 texels(64), palette(40);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = static_cast<std::uint8_t>(200 - i);
    Bytes8 keyed{static_cast<std::uint8_t>((param >> 16) & 0xF0),
                 static_cast<std::uint8_t>((param >> 24) & 0x3F)};
    keyed.insert(keyed.end(), texels.begin(), texels.end());
    keyed.insert(keyed.end(), palette.begin(), palette.begin() + 32);
    const TextureKey key = texture_key(param, texels, {}, palette);
    EXPECT_EQ(key, fnv(0x08328807b4eb6fedull, keyed));

    // Repeat, flip, transformation mode and address leave it alone.
    for (std::uint32_t other : {kRepeatS | kFlipT, 3u << 30, 0x1234u, kRepeatT | kFlipS | 0xFFFFu})
        EXPECT_EQ(texture_key(param | other, texels, {}, palette), key) << other;
    // Bit 29 and a palette colour inside the keyed span change it; outside the span not.
    EXPECT_NE(texture_key(param | kColour0, texels, {}, palette), key);
    Bytes8 changed = palette;
    changed[31] ^= 1;
    EXPECT_NE(texture_key(param, texels, {}, changed), key);
    changed = palette;
    changed[32] ^= 1;
    EXPECT_EQ(texture_key(param, texels, {}, changed), key);

    // Cut short: as if zero-padded.
    Bytes8 padded(texels.begin(), texels.begin() + 10);
    padded.resize(64, 0);
    EXPECT_EQ(texture_key(param, Bytes8(texels.begin(), texels.begin() + 10), {}, palette),
              texture_key(param, padded, {}, palette));

    // A 256-colour texture keys 512 palette bytes whatever colours it uses.
    const std::uint32_t param256 = param_of(4, 0, 0);
    Bytes8 big(600, 1);
    const TextureKey key256 = texture_key(param256, texels, {}, big);
    big[511] = 9;
    EXPECT_NE(texture_key(param256, texels, {}, big), key256);
    big[511] = 1, big[512] = 9;
    EXPECT_EQ(texture_key(param256, texels, {}, big), key256);
}

TEST(TextureKeys, Compressed4x4KeysIndexDataAndItsPaletteSpan) {
    // 8 x 8: 16 texel bytes, 8 index bytes (4 words); the largest colour base decides E.
    const std::uint32_t param = param_of(5, 0, 0);
    Bytes8 texels(16, 0x5A), index{0, 0, 3, 0x80, 1, 0, 2, 0xC0}, palette(64);
    for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i + 1);
    // Words 0x0000, 0x8003, 0x0001, 0xC002: bases 0, 3, 1, 2, so E = 3 * 4 + 8 = 20.
    Bytes8 keyed{static_cast<std::uint8_t>((param >> 16) & 0xF0),
                 static_cast<std::uint8_t>((param >> 24) & 0x3F)};
    keyed.insert(keyed.end(), texels.begin(), texels.end());
    keyed.insert(keyed.end(), index.begin(), index.end());
    keyed.insert(keyed.end(), palette.begin(), palette.begin() + 20);
    EXPECT_EQ(texture_key(param, texels, index, palette), fnv(0x08328807b4eb6fedull, keyed));
    // Direct colour: nothing after the texels.
    const std::uint32_t direct = param_of(7, 0, 0);
    Bytes8 words(128, 3);
    Bytes8 keyed_direct{static_cast<std::uint8_t>((direct >> 16) & 0xF0),
                        static_cast<std::uint8_t>((direct >> 24) & 0x3F)};
    keyed_direct.insert(keyed_direct.end(), words.begin(), words.end());
    EXPECT_EQ(texture_key(direct, words, {}, palette), fnv(0x08328807b4eb6fedull, keyed_direct));
}

TEST(TextureKeys, CutFromVramCopies) {
    Memory m;
    for (std::size_t i = 0; i < m.image.size(); ++i)
        m.image[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    for (std::size_t i = 0; i < m.palette.size(); ++i)
        m.palette[i] = static_cast<std::uint8_t>(i * 5 + (i >> 8));
    const auto slice = [](const Bytes8& from, std::size_t offset, std::size_t count) {
        Bytes8 out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(from[(offset + i) % from.size()]);
        return out;
    };
    EXPECT_FALSE(texture_bytes(m.image, m.palette, param_of(0, 0, 0), 0).has_value());

    // 4-colour, palette unit 8 bytes.
    const std::uint32_t p2 = param_of(2, 1, 1, 0x100);
    EXPECT_EQ(texture_bytes(m.image, m.palette, p2, 3),
              texture_key(p2, slice(m.image, 0x800, 64), {}, slice(m.palette, 24, 8)));
    // 16-colour running past the end of the texture image space continues at its start.
    const std::uint32_t p3 = param_of(3, 1, 0, 0xFFFE);
    EXPECT_EQ(texture_bytes(m.image, m.palette, p3, 2),
              texture_key(p3, slice(m.image, 0x7FFF0, 64), {}, slice(m.palette, 32, 32)));
    // 4x4 in the fourth slot: index data in the upper half of the second slot.
    const std::uint32_t p5 = param_of(5, 1, 1, 0x60010 / 8);
    const Bytes8 index = slice(m.image, 0x20000 + (0x60010 & 0x1FFFF) / 2 + 0x10000, 32);
    EXPECT_EQ(texture_bytes(m.image, m.palette, p5, 4),
              texture_key(p5, slice(m.image, 0x60010, 64), index,
                          Bytes8(m.palette.begin() + 64, m.palette.end())));
    // A palette base past the end: an empty palette.
    const std::uint32_t p4 = param_of(4, 0, 0);
    EXPECT_EQ(texture_bytes(m.image, m.palette, p4, 0x2000),
              texture_key(p4, slice(m.image, 0, 64), {}, {}));
    // An image copy that is not a power of two is refused.
    EXPECT_FALSE(texture_bytes(Bytes8(0x1000 - 1), m.palette, p4, 0).has_value());
}

}  // namespace
}  // namespace km
