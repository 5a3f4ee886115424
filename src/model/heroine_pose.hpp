#pragma once
// One frame's state made into the posed heroine the draw list renders: her nine parts moved by
// the blended motion layers, a prop attached to her head, her face textures switched to the
// cells of the mood, mouth shape and eyes, her outfit and hair textures swapped for their
// variants, and the toon and outline colours of the time period.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/face_tables.hpp"
#include "model/heroine.hpp"
#include "model/heroine_parts.hpp"

namespace km::model {

// What a frame asks of `pose_heroine`.
struct PoseRequest {
    std::vector<MotionLayer> layers;  // in blending order
    u64 mood = 0;
    u64 mouth = 0;  // the viseme; above 5 counts as 5
    u64 left_hand = 0;
    u64 right_hand = 0;
    std::shared_ptr<const NitroModel> model_block;      // the prop on her head, if any
    std::array<double, 3> block_placement = {0, 0, 0};  // in the head node's frame
    i32 outfit_block = 0;
    i32 base_block = 0;
    i32 period = 0;  // picks the base shading table
    i32 eye_cell = 0;
    std::string model_block_file;  // the prop's file, as messages name it
    // The tessellation level she will be drawn at: her triangles, level x level each, must fit
    // in a frame (kMostDrawnTriangles).
    u32 tessellation_level = 1;
};

// An explicit look: one motion, optionally blended with a second, and explicit face values.
struct PoseLook {
    std::optional<std::string> main_motion;
    std::optional<std::string> second_motion;
    u64 second_frame = 0;
    double blend = 0;  // the second motion's weight, clamped to 0..1
    u64 main_frame = 0;
    u64 mood = 0;
    u64 viseme = 0;
    u64 eye_column = 0;
    i32 outfit_block = 0;
    i32 base_block = 0;
    i32 period = 0;
    i32 outfit_variant_a = 0;
    i32 outfit_variant_b = 0;
    i32 outfit_palette_variant = 0;
    i32 hair_palette_variant = 0;
    i32 hair_variant = 0;
    bool eyes_closed = false;
};

struct PosedHeroine {
    std::vector<ModelTriangle> triangles;
    std::vector<NitroMaterial> materials;
    std::array<u16, kToonColours> toon{};
    std::array<u16, kOutlineColours> outline{};

    friend bool operator==(const PosedHeroine&, const PosedHeroine&) = default;
};

// A face step skipped when the tables do not cover the request; errors are those of the parts'
// posing, "{file}: the heroine has more than {n} triangles" (parts and prop together, drawn at
// the request's tessellation level) and "missing base shading table". A part or prop whose
// shapes name a material it does not have is left out.
Result<PosedHeroine> pose_heroine(const HeroineModel& heroine, const PoseRequest& request,
                                  const FaceTables& tables);

// The look's pose; the face step only with tables that cover the look.
Result<PosedHeroine> pose_heroine_with_look(const HeroineModel& heroine, const PoseLook& look,
                                            const FaceTables* tables);

struct SecondMotion {
    std::string motion;
    u64 frame = 0;
    double blend = 0;
};

// The parts posed by one motion at a frame, blended with a second one when given. An unknown
// main motion fails ("unknown motion"); a second motion a part cannot use is left out for it.
Result<PartGeometry> pose_motion_geometry(const HeroineModel& heroine,
                                          std::span<const HeroinePart> parts,
                                          std::optional<std::string_view> main_motion,
                                          u64 main_frame,
                                          const std::optional<SecondMotion>& second);
Result<PartGeometry> pose_motion_geometry_single(const HeroineModel& heroine,
                                                 std::span<const HeroinePart> parts,
                                                 std::optional<std::string_view> main_motion,
                                                 u64 main_frame);

// Switches the heroine's "{prefix}_eye.N", "_brow.N", "_cheek.N" and "_mouth.N" materials to
// the cells' textures, where those textures exist, with the first palette named after them.
void apply_face_materials(const HeroineModel& heroine, std::vector<NitroMaterial>& materials,
                          const FaceCells& cells);

// Gives outfit and hair materials the variant pictures of the look, where they exist.
void apply_variant_textures(const HeroineModel& heroine, std::vector<NitroMaterial>& materials,
                            const PoseLook& look);

// The material's texture decoded from the variant texture `variant` (through the variant
// cache); null when there is no such variant, the material's texture is unknown or the decode
// fails.
DecodedTexture variant_texture(const HeroineModel& heroine, const NitroMaterial& material,
                               std::string_view variant);

// The period's base tables with the outline colours 6-7 of the hair block's table and 1-5 of
// the outfit block's, where those exist. Fails with "missing base shading table".
Result<ShadingTable> build_shading(const HeroineModel& heroine, i32 outfit_block, i32 base_block,
                                   i32 period, i32 outfit_palette_variant,
                                   i32 hair_palette_variant);

// The block table "{key}_plt_{variant:02}_{period}" when the variant is not 0 and it exists,
// else "{key}_{period}".
const ShadingTable* find_shading_variant(const HeroineModel& heroine, std::string_view key,
                                         i32 variant, i32 period);

}  // namespace km::model
