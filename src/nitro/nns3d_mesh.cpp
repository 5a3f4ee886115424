/*
 * Turns NITRO geometry display lists into triangles. decode_into walks a list of packed command
 * words, keeps a vertex state that commands update, copies it out at each vertex command, and
 * passes the gathered vertices to assemble_primitive whenever a primitive begins or ends.
 * prepare_display_list gets the shapes to draw and their matrices from the model's structure
 * commands, checks each list and counts its triangles; append_display_list decodes the same lists
 * again and places each vertex with its draw's matrices. run_display_list joins the two, so the
 * output is allocated once.
 */
#include "nitro/nns3d_mesh.hpp"

#include <algorithm>

namespace km {
namespace {

// Parameter words by command code; -1 for the codes the decoder ignores.
constexpr std::array<i8, 256> kCommandWords = [] {
    // Codes left at -1 are ignored; code 0 takes no parameters.
    std::array<i8, 256> words{};
    words.fill(-1);
    words[0x00] = 0;
    for (u8 code : {0x10, 0x12, 0x13, 0x14}) words[code] = 1;
    for (u8 code : {0x11, 0x15}) words[code] = 0;
    words[0x16] = words[0x18] = 16;
    words[0x17] = words[0x19] = 12;
    words[0x1A] = 9;
    words[0x1B] = words[0x1C] = 3;
    for (u8 code = 0x20; code <= 0x2B; ++code) words[code] = 1;
    words[0x23] = 2;
    for (u8 code = 0x30; code <= 0x33; ++code) words[code] = 1;
    words[0x34] = 32;
    words[0x40] = 1;
    words[0x41] = 0;
    words[0x50] = words[0x60] = words[0x72] = 1;
    words[0x70] = 3;
    words[0x71] = 2;
    return words;
}();

// A signed 10-bit field at bit `shift`.
double field10(u32 word, u32 shift) {
    const i32 raw = static_cast<i32>((word >> shift) & 0x3FF);
    // Sign extension of 10 bits: 0x3FF becomes 1023 - 1024 = -1, and 0x200 is the lowest value,
    // -512.
    return raw >= 0x200 ? raw - 0x400 : raw;
}

double low_half(u32 word) {
    return static_cast<i16>(word & 0xFFFF);
}

double high_half(u32 word) {
    return static_cast<i16>(word >> 16);
}

// Two coordinates from the signed halfwords of a word, 12 fraction bits each.
void halves(u32 word, double& low, double& high) {
    low = low_half(word) / 4096.0;
    high = high_half(word) / 4096.0;
}

// Decodes one list into `triangles` (appended), collecting vertices in `vertices`.
void decode_into(ByteSpan list, std::vector<DisplayTriangle>& triangles,
                 std::vector<DisplayVertex>& vertices) {
    vertices.clear();
    DisplayVertex state;
    bool open = false;
    u32 type = 0;
    const u64 size = list.size();
    u64 at = 0;
    // Parameter k of the current command lies k words past `at`, so it must be read before `at`
    // moves past the parameters.
    const auto word = [&](u64 k) { return load_u32(list.data() + at + 4 * k); };
    while (size - at >= 4) {
        // One word packs four command codes, low byte first; their parameters follow it in that
        // order.
        const u32 commands = load_u32(list.data() + at);
        at += 4;
        bool cut = false;
        for (u32 i = 0; i < 4 && !cut; ++i) {
            const u8 code = static_cast<u8>(commands >> (8 * i));
            const i8 count = kCommandWords[code];
            // Zero and ignored codes consume no parameter words.
            if (code == 0 || count < 0) continue;
            // A command whose parameters run past the end stops the whole list; the vertices
            // gathered so far are still assembled at the end.
            if (size - at < 4 * static_cast<u64>(count)) {
                cut = true;
                break;
            }
            switch (code) {
                case 0x14:
                    // Only the low 5 bits are kept, so the slot is 0 to 31.
                    state.matrix_slot = static_cast<u8>(word(0) & 31);
                    break;
                case 0x20: {
                    const u32 c = word(0);
                    // Each 5-bit channel is scaled to 0..1, so 31 gives 1.0.
                    state.r = (c & 31) / 31.0;
                    state.g = ((c >> 5) & 31) / 31.0;
                    state.b = ((c >> 10) & 31) / 31.0;
                    break;
                }
                case 0x21: {
                    const u32 n = word(0);
                    // Dividing the 10-bit fields by 512 gives components from -1 to just under 1.
                    state.nx = field10(n, 0) / 512.0;
                    state.ny = field10(n, 10) / 512.0;
                    state.nz = field10(n, 20) / 512.0;
                    break;
                }
                case 0x22:
                    // Texture coordinates carry 4 fraction bits, so 32 becomes 2.0.
                    state.s = low_half(word(0)) / 16.0;
                    state.t = high_half(word(0)) / 16.0;
                    break;
                case 0x23:
                    halves(word(0), state.x, state.y);
                    // Only the low half of the second word is used, for z.
                    state.z = low_half(word(1)) / 4096.0;
                    // Each vertex command pushes a copy of the whole state, so colour, normal,
                    // texture coordinates and matrix slot carry over to later vertices until
                    // changed.
                    vertices.push_back(state);
                    break;
                case 0x24: {
                    const u32 v = word(0);
                    // 10-bit coordinates with 6 fraction bits: a field of 64 is 1.0.
                    state.x = field10(v, 0) / 64.0;
                    state.y = field10(v, 10) / 64.0;
                    state.z = field10(v, 20) / 64.0;
                    vertices.push_back(state);
                    break;
                }
                case 0x25:
                    // These three forms set two coordinates and keep the third from the previous
                    // vertex.
                    halves(word(0), state.x, state.y);
                    vertices.push_back(state);
                    break;
                case 0x26:
                    halves(word(0), state.x, state.z);
                    vertices.push_back(state);
                    break;
                case 0x27:
                    halves(word(0), state.y, state.z);
                    vertices.push_back(state);
                    break;
                case 0x28: {
                    const u32 v = word(0);
                    // The deltas are 10-bit fields with 12 fraction bits, added to the previous
                    // position.
                    state.x += field10(v, 0) / 4096.0;
                    state.y += field10(v, 10) / 4096.0;
                    state.z += field10(v, 20) / 4096.0;
                    vertices.push_back(state);
                    break;
                }
                case 0x40:
                    // A begin first closes any primitive still open, so earlier vertices never mix
                    // into the new one; the type is the parameter's low two bits.
                    assemble_primitive(vertices, open, type, triangles);
                    open = true;
                    type = word(0) & 3;
                    break;
                case 0x41:
                    assemble_primitive(vertices, open, type, triangles);
                    open = false;
                    break;
                default:
                    break;
            }
            at += 4 * static_cast<u64>(count);
        }
        if (cut) break;
    }
    // A list that ends without an end command still emits its open primitive.
    assemble_primitive(vertices, open, type, triangles);
}

}  // namespace

std::optional<u32> display_command_words(u8 code) {
    const i8 count = kCommandWords[code];
    // nullopt marks a code decode_into skips.
    if (count < 0) return std::nullopt;
    return static_cast<u32>(count);
}

void assemble_primitive(std::vector<DisplayVertex>& vertices, bool open, u32 type,
                        std::vector<DisplayTriangle>& triangles) {
    const u64 n = vertices.size();
    const auto& v = vertices;
    if (open) {
        switch (type) {
            case 0:
                // Type 0: separate triangles of three; spare vertices at the end are dropped.
                for (u64 k = 0; k + 3 <= n; k += 3) triangles.push_back({v[k], v[k + 1], v[k + 2]});
                break;
            case 1:
                for (u64 k = 0; k + 4 <= n; k += 4) {
                    // Type 1: each group of four is split along the k to k+2 diagonal.
                    triangles.push_back({v[k], v[k + 1], v[k + 2]});
                    triangles.push_back({v[k], v[k + 2], v[k + 3]});
                }
                break;
            case 2:
                for (u64 i = 0; i + 3 <= n; ++i) {
                    // Type 2: a strip whose odd triangles swap their first two vertices to keep
                    // one winding; five vertices give three triangles.
                    if (i % 2 == 0)
                        triangles.push_back({v[i], v[i + 1], v[i + 2]});
                    else
                        triangles.push_back({v[i + 1], v[i], v[i + 2]});
                }
                break;
            default:
                // Type 3: a quad strip adding two vertices per quad; four vertices give one quad,
                // six give two.
                for (u64 i = 0; i + 3 < n; i += 2) {
                    triangles.push_back({v[i], v[i + 1], v[i + 3]});
                    triangles.push_back({v[i], v[i + 3], v[i + 2]});
                }
                break;
        }
    }
    // Cleared whether or not a primitive was open, so vertices outside a begin and end are
    // discarded.
    vertices.clear();
}

std::vector<DisplayTriangle> decode_display_list(ByteSpan list) {
    std::vector<DisplayTriangle> triangles;
    std::vector<DisplayVertex> vertices;
    decode_into(list, triangles, vertices);
    return triangles;
}

Result<DisplayListRun> prepare_display_list(const NitroModel& model,
                                            std::optional<std::span<const NitroNode>> pose,
                                            bool with_sources, const ShapeFilter& filter) {
    const auto inverse_binds = read_envelope_matrices(model);
    DisplayListRun run;
    run.draws = KM_TRY(
        run_structure_commands(model, true, pose, inverse_binds, filter, nullptr, with_sources));
    run.position_scale = model.position_scale;
    run.with_sources = with_sources;
    // With no draws there is nothing to decode and the triangle count stays 0.
    if (run.draws.empty()) return run;
    const ByteSpan file = *model.file;
    std::vector<DisplayTriangle> decoded;
    std::vector<DisplayVertex> vertices;
    // The lists are decoded twice: once here to check them and count the triangles, so that the
    // output is allocated once at its size, then to make the triangles.
    run.lists.reserve(run.draws.size());
    for (const ShapeDraw& draw : run.draws) {
        if (draw.shape >= model.shapes.size()) return fail("shape index out of range");
        const NitroShape& shape = model.shapes[draw.shape];
        // Each list is bounds-checked only here; append_display_list decodes the stored spans
        // without checking again.
        if (!fits(file.size(), shape.display_list, shape.display_list_size))
            return fail("display list past end");
        // The stored spans view the model's file bytes.
        run.lists.push_back(file.subspan(shape.display_list, shape.display_list_size));
        decoded.clear();
        decode_into(run.lists.back(), decoded, vertices);
        run.triangles += decoded.size();
    }
    return run;
}

void append_display_list(const DisplayListRun& run, std::vector<ModelTriangle>& out) {
    const double scale = run.position_scale;
    std::vector<DisplayTriangle> decoded;
    std::vector<DisplayVertex> vertices;
    for (u64 d = 0; d < run.draws.size(); ++d) {
        const ShapeDraw& draw = run.draws[d];
        decoded.clear();
        decode_into(run.lists[d], decoded, vertices);
        for (const DisplayTriangle& triangle : decoded) {
            ModelTriangle& made = out.emplace_back();
            made.material = draw.material;
            for (u64 k = 0; k < 3; ++k) {
                const DisplayVertex& v = triangle[k];
                ModelVertex& m = made.vertices[k];
                const NodeMatrix& matrix =
                    v.matrix_slot ? draw.matrix_stack[*v.matrix_slot] : draw.current_matrix;
                // Positions are multiplied by the model's position scale before the matrix;
                // normals go through only its linear part.
                const Vector3 p = transform_point(matrix, {v.x * scale, v.y * scale, v.z * scale});
                const Vector3 n = transform_direction(matrix.linear, {v.nx, v.ny, v.nz});
                m.x = p[0], m.y = p[1], m.z = p[2];
                m.nx = n[0], m.ny = n[1], m.nz = n[2];
                m.s = v.s, m.t = v.t;
                m.r = v.r, m.g = v.g, m.b = v.b;
                if (run.with_sources)
                    m.sources =
                        v.matrix_slot ? draw.slot_sources[*v.matrix_slot] : draw.current_sources;
            }
        }
    }
}

Result<std::vector<ModelTriangle>> run_display_list(const NitroModel& model,
                                                    std::optional<std::span<const NitroNode>> pose,
                                                    bool with_sources, const ShapeFilter& filter) {
    const DisplayListRun run = KM_TRY(prepare_display_list(model, pose, with_sources, filter));
    std::vector<ModelTriangle> out;
    // The count from prepare_display_list comes from the same decoding, so it is exact and
    // appending never reallocates.
    out.reserve(run.triangles);
    append_display_list(run, out);
    return out;
}

}  // namespace km
