// kmdev look NAME: the settings of a named render look.
// kmdev resample IN.png OUT.png (--factor N | --size WxH) [--wrap]: the image resampled.
// kmdev mips IN.png DIR: the mip chain of an image, DIR/{level}.png.

#include <charconv>
#include <filesystem>
#include <optional>

#include "kmdev.hpp"
#include "model/render_look.hpp"
#include "model/upscale.hpp"
#include "png.hpp"
#include "render3d/worker_pool.hpp"

namespace {

// Only the orthographic kind is named on its own; every other kind is printed as "perspective"
// followed by its distance.
std::string projection_text(const km::model::Projection& p) {
    if (p.kind == km::model::ProjectionKind::Orthographic) return "orthographic";
    return fmt::format("perspective {}", p.distance);
}

// Smooth leaves the switch through the break, so it and any value that matches no case both return
// "smooth".
std::string shading_text(const km::model::Shading& s) {
    switch (s.kind) {
        case km::model::ShadingKind::PerVertex:
            return "per-vertex";
        case km::model::ShadingKind::Banded:
            return fmt::format("banded {}", s.bands);
        case km::model::ShadingKind::Smooth:
            break;
    }
    return "smooth";
}

int run_look(const kmdev::Args& args);
// The forward declaration above lets this command object name run_look, and run_look in turn
// passes this object to kmdev::usage.
const kmdev::Command look_command{"look", "NAME", run_look};

int run_look(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(look_command);
    // A falsy result means the name matched no look; the name is echoed back in the failure text.
    const auto look = km::model::parse_look(args[0]);
    if (!look) return kmdev::fail(fmt::format("unknown look {}", args[0]));
    // Every setting is printed on one line as key=value pairs, in a fixed order, with projection
    // and shading written by the helpers above.
    fmt::print(
        "projection={} shading={} texture_mode={} factor={} edge_radius={} rim={} "
        "tessellation={}\n",
        projection_text(look->projection), shading_text(look->shading), look->texture_mode,
        look->texture_factor, look->edge_radius, look->rim, look->tessellation_level);
    return 0;
}

int run_resample(const kmdev::Args& args);
const kmdev::Command resample_command{
    "resample", "IN.png OUT.png (--factor N | --size WxH) [--wrap]", run_resample};

// Options and the two file names may come in any order. A repeated --factor or --size overrides
// the earlier one.
int run_resample(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::optional<std::uint32_t> factor;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    bool wrap = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--wrap") {
            wrap = true;
        } else if (arg == "--factor" && i + 1 < args.size()) {
            std::uint32_t n = 0;
            // args[++i] consumes the value, so args[i] in the failure message is that value and
            // not the option.
            if (!kmdev::parse_u32(args[++i], n))
                return kmdev::fail(fmt::format("invalid factor: {}", args[i]));
            factor = n;
        } else if (arg == "--size" && i + 1 < args.size()) {
            std::uint32_t w = 0, h = 0;
            if (!kmdev::parse_size(args[++i], w, h))
                return kmdev::fail(fmt::format("invalid size: {}", args[i]));
            size = {w, h};
        } else if (arg.starts_with("--")) {
            return kmdev::usage(resample_command);
        } else {
            files.push_back(arg);
        }
    }
    // Both optionals have the same state when neither or both of --factor and --size were given;
    // each of these cases, like a file count other than two, prints usage.
    if (files.size() != 2 || factor.has_value() == size.has_value())
        return kmdev::usage(resample_command);
    const auto image = kmdev::read_image(files[0]);
    if (!image) return kmdev::fail(image.error().text);
    // result starts holding an empty image, so it has a value before the worker-pool lambda
    // assigns the real result.
    km::Result<km::RgbaImage> result = km::RgbaImage{};
    // The lambda captures result by reference, and result is read right after this call.
    km::run_on_worker_pool([&] {
        result = factor ? km::model::resample_by_factor(*image, *factor, wrap)
                        : km::model::resample_image(*image, size->first, size->second, wrap);
    });
    if (!result) return kmdev::fail(result.error().text);
    if (auto written = kmdev::write_image(files[1], *result); !written)
        return kmdev::fail(written.error().text);
    // The size printed is that of the resampled image, not the input.
    fmt::print("{}x{}\n", result->width, result->height);
    return 0;
}

int run_mips(const kmdev::Args& args);
const kmdev::Command mips_command{"mips", "IN.png DIR", run_mips};

int run_mips(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(mips_command);
    const auto image = kmdev::read_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    std::vector<km::RgbaImage> levels;
    km::run_on_worker_pool([&] { levels = km::model::mip_chain(*image); });
    const std::filesystem::path folder = args[1];
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing. A folder that
    // already exists gives no error.
    std::filesystem::create_directories(folder, error);
    if (error) return kmdev::fail(fmt::format("{}: {}", folder.string(), km::error_text(error)));
    // Level i is written as DIR/i.png. The first write that fails ends the command, and the levels
    // already written stay on disk.
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (auto written = kmdev::write_image(folder / fmt::format("{}.png", i), levels[i]);
            !written)
            return kmdev::fail(written.error().text);
        fmt::print("{}x{}\n", levels[i].width, levels[i].height);
    }
    return 0;
}

// One Register is built for each of the three commands of this file.
const kmdev::Register registered_look[] = {kmdev::Register(look_command),
                                           kmdev::Register(resample_command),
                                           kmdev::Register(mips_command)};

}  // namespace
