// 3D rendering: FSR upscaling of a PNG.

#include <charconv>
#include <cmath>
#include <optional>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"

namespace {

bool parse_float(std::string_view text, float& value) {
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

int run_fsr(const kmdev::Args& args);
const kmdev::Command fsr_command{
    "fsr", "IN.png OUT.png --scale N --sharpness S --denoise D [--wrap W]", run_fsr};

int run_fsr(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::optional<std::uint64_t> scale;
    std::optional<float> sharpness, denoise;
    std::uint64_t wrap = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            files.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) return kmdev::usage(fsr_command);
        const std::string& value = args[++i];
        if (arg == "--scale") {
            std::uint64_t n = 0;
            if (!kmdev::parse_number(value, n) || n < 1 || n > 16)
                return kmdev::fail(fmt::format("invalid scale: {}", value));
            scale = n;
        } else if (arg == "--sharpness" || arg == "--denoise") {
            float x = 0;
            if (!parse_float(value, x) || !std::isfinite(x))
                return kmdev::fail(fmt::format("invalid {}: {}", arg.substr(2), value));
            (arg == "--sharpness" ? sharpness : denoise) = x;
        } else if (arg == "--wrap") {
            if (!kmdev::parse_number(value, wrap) || wrap > 0xFFFFFFFFu)
                return kmdev::fail(fmt::format("invalid wrap modes: {}", value));
        } else {
            return kmdev::usage(fsr_command);
        }
    }
    if (files.size() != 2 || !scale || !sharpness || !denoise) return kmdev::usage(fsr_command);

    auto source = km::read_png(files[0]);
    if (!source) return kmdev::fail(source.error().text);
    km::FloatImage image;
    image.width = source->width;
    image.height = source->height;
    image.pixels.resize(image.width * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (int ch = 0; ch < 4; ++ch)
            image.pixels[i][ch] = static_cast<float>(source->bytes[i * 4 + ch]) / 255.0f;

    km::FloatImage result;
    km::run_on_worker_pool([&] {
        result = km::fsr_upscale_image(image, static_cast<std::uint32_t>(*scale),
                                       static_cast<km::WrapModes>(wrap), *sharpness, *denoise);
    });
    const auto png = km::encode_png_rgba8(static_cast<std::uint32_t>(result.width),
                                          static_cast<std::uint32_t>(result.height),
                                          km::collect_rgba8_bytes(result));
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(files[1], *png); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{} x {} -> {} x {}\n", image.width, image.height, result.width, result.height);
    return 0;
}

const kmdev::Register registered[] = {kmdev::Register(fsr_command)};

}  // namespace
