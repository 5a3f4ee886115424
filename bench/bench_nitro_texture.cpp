// Decoding one 1024 x 1024 model texture, 4x4-compressed and 256-colour, on one core.

#include <benchmark/benchmark.h>

#include <random>

#include "nitro/nns3d_texture.hpp"

namespace {

constexpr km::u32 kSide = 1024;

// Texels, then 4x4 index words, then a 64 KiB palette area, all random; index words keep their
// colours inside the palette area.
km::TextureSource random_source() {
    std::mt19937 rng(3);
    const std::size_t texels = kSide * kSide;  // enough for 256 colours and for 4x4 words
    const std::size_t index = kSide * kSide / 8;
    km::Bytes bytes(texels + index + 0x10000);
    for (auto& b : bytes) b = static_cast<km::u8>(rng());
    for (std::size_t i = texels; i < texels + index; i += 2) bytes[i + 1] &= 0xDF;
    return {std::make_shared<const km::Bytes>(std::move(bytes)), 0, texels + index, 0, texels};
}

km::NitroTexture texture(km::u32 format) {
    const km::u32 param = 7u << 20 | 7u << 23 | format << 26;
    return {"t", 0, kSide, kSide, param, format, false};
}

void decode(benchmark::State& state, km::u32 format) {
    const km::TextureSource source = random_source();
    const km::NitroTexture t = texture(format);
    for (auto _ : state) {
        auto image = km::decode_nitro_texture(source, t, km::SourcePalette{0});
        if (!image) state.SkipWithError(image.error().text.c_str());
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void decode_4x4(benchmark::State& state) {
    decode(state, 5);
}
void decode_256_colour(benchmark::State& state) {
    decode(state, 4);
}

BENCHMARK(decode_4x4)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_256_colour)->Unit(benchmark::kMillisecond);

}  // namespace
