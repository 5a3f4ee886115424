#pragma once
// The options that pose a heroine, read in one place for every command that poses her:
//     CONTENT PREFIX [--layer MOTION:FRAME:WEIGHT ...] [--face FILE] [--outfit N] [--base N]
//     [--period N] [--mood N] [--mouth N] [--hands L,R] [--eye N] [--block FILE]
//     [--placement X,Y,Z]
// (every number 0 when not given; no face tables without --face), and beside them the
// command's own operands after PREFIX and options, named by the command.

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmdev.hpp"
#include "model/face_tables.hpp"
#include "model/heroine_pose.hpp"

namespace kmdev {

// The usage text of the pose options, for a command's own usage line.
inline constexpr std::string_view kPoseUsage =
    "CONTENT PREFIX [--layer MOTION:FRAME:WEIGHT ...] [--face FILE] [--outfit N] [--base N] "
    "[--period N] [--mood N] [--mouth N] [--hands L,R] [--eye N] [--block FILE] "
    "[--placement X,Y,Z]";

// MOTION:FRAME:WEIGHT, the motion name being everything before the last two colons.
std::optional<km::model::MotionLayer> parse_layer(std::string_view text);

struct PoseOptions {
    std::string content;
    std::string prefix;
    km::model::PoseRequest request;     // without the prop, which load_pose_inputs reads
    std::optional<std::string> face;    // --face FILE
    std::optional<std::string> block;   // --block FILE: the first model of a NITRO model file
    std::vector<std::string> operands;  // the command's own, in order
    std::map<std::string, std::string, std::less<>> values;  // the command's own options
    std::set<std::string, std::less<>> flags;                // the command's own switches
};

// The pose options with the command's own options taking a value (`valued`), its switches
// (`switches`) and `operands` arguments of its own after PREFIX; nothing on a malformed,
// unknown or repeated option (--layer may repeat) or another number of arguments.
std::optional<PoseOptions> parse_pose_options(const Args& args,
                                              std::span<const std::string_view> valued = {},
                                              std::span<const std::string_view> switches = {},
                                              std::size_t operands = 0);

// What the options pose: the heroine of PREFIX from CONTENT/assets/arc and the face tables
// (empty without --face); the prop, with --block, goes into the options' request. Fails with
// the text of a file that does not read or parse.
struct PoseInputs {
    km::model::HeroineModel heroine;
    km::model::FaceTables tables;
};

km::Result<PoseInputs> load_pose_inputs(PoseOptions& options);

}  // namespace kmdev
