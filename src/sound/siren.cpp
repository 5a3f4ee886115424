/*
 * Decodes fixed-size frames of a subband transform codec into 16-bit PCM, reading all codec tables
 * from a flat image built by parse_table_pack out of addressed pieces. decode_siren_clip cuts the
 * input bytes into frames and calls decode_siren_frame for each one. That function reads the
 * region envelope and the rate-control bits, picks a category per region, decodes the
 * vector-quantized coefficients with noise fill, checks the frame for errors, and hands the
 * coefficients to synthesize_siren_frame. synthesize_siren_frame runs the inverse transform,
 * applies the magnitude shift and overlap-adds with the previous block. A SirenDecoder carries
 * state from frame to frame: the noise seeds, the last good coefficients and shift, the kept half
 * block, and the cached transform tables, which are rebuilt when the pack pointer changes.
 */
#include "sound/siren.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace km {

// Transform tables copied out of a pack once, so each frame's inverse transform reads fixed arrays
// instead of looking addresses up in the pack image.
struct SirenTransformTables {
    std::shared_ptr<const TablePack> source;  // kept alive, so its address stays unique
    // The first stage uses 2 dither bits per butterfly, so 16 butterflies per word: 160
    // butterflies need 10 words for 320 points and 320 need 20 words for 640.
    std::array<u32, 20> dither_narrow{}, dither_wide{};
    // Row i holds the Q15 factors of input i, with one column per output of a 10-point core
    // transform.
    std::array<i16, 100> core{};
    std::array<std::vector<i16>, 6> rotations;  // cosine, minus sine, cosine, ...
    // The same, arranged per butterfly pair for the vector path: the factors of the low outputs
    // (cosine even, sine even, cosine odd, minus sine odd) and of the high outputs (minus sine
    // even, cosine even, minus sine odd, minus cosine odd), negated with saturation as the
    // scalar path does.
    std::array<std::vector<i16>, 6> low_factors, high_factors;
    // No factor is -32768, so no pair of products can reach 2^31.
    bool rotations_fit_32_bits = true;
    // Added to the output only for 320-point frames.
    std::array<i16, 320> bias{};
    // Overlap-add window in Q13, one value per output sample of a 320-point block.
    std::array<i16, 320> window_narrow{};
    std::array<i16, 640> window_wide{};
};

// The layout is a 4-byte magic, a u32 piece count, then one (address, length) u32 pair per piece,
// then the piece bytes packed in entry order. The result is a zero-filled image starting at
// TablePack::base that reaches the highest piece end, plus 16 zero bytes.
Result<TablePack> parse_table_pack(ByteSpan bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "KMTB", 4) != 0)
        return fail_text("not a KMTB table pack");
    if (bytes.size() < 8) return fail_text("truncated pack");
    const u32 count = load_u32(bytes.data() + 4);
    if (count == 0) return fail_text("empty pack");
    // The entry table of 8 bytes per piece must follow the 8-byte header, e.g. a count of 3 needs
    // 32 bytes before any data.
    if (!fits(bytes.size(), 8, 8 * u64{count})) return fail_text("truncated pack");

    // Pieces must lie inside main RAM, which also bounds the image.
    constexpr u64 ram_end = 0x02400000;
    u64 end = TablePack::base;
    for (u32 i = 0; i < count; ++i) {
        const u64 address = load_u32(bytes.data() + 8 + 8 * u64{i});
        const u64 length = load_u32(bytes.data() + 12 + 8 * u64{i});
        // 64-bit sums keep address + length from wrapping, so a huge length cannot pass the bound.
        if (address < TablePack::base || address + length > ram_end)
            return fail_text("truncated pack");
        end = std::max(end, address + length);
    }
    TablePack pack;
    // Gaps between pieces stay zero; a piece that overlaps an earlier one overwrites it, since
    // pieces are copied in entry order.
    pack.image.assign(end - TablePack::base + 16, 0);
    u64 cursor = 8 + 8 * u64{count};
    for (u32 i = 0; i < count; ++i) {
        const u32 address = load_u32(bytes.data() + 8 + 8 * u64{i});
        const u32 length = load_u32(bytes.data() + 12 + 8 * u64{i});
        // Piece lengths were only bounded by RAM so far; each piece's data is checked against the
        // input here before it is copied.
        if (!fits(bytes.size(), cursor, length)) return fail_text("truncated pack");
        std::memcpy(pack.image.data() + (address - TablePack::base), bytes.data() + cursor, length);
        cursor += length;
    }
    return pack;
}

namespace {

// Guest addresses of the codec's tables.
constexpr u32 noise_factors = 0x020FBC3C;        // i16 in the low half of 3 words: categories 5-7
constexpr u32 rotation_tables = 0x02112E60;      // 6 pointers to (cosine, minus sine) pairs
constexpr u32 dither_narrow = 0x02112EA0;        // 10 words
constexpr u32 dither_wide = 0x02112F18;          // 20 words
constexpr u32 core_matrix = 0x02113008;          // i16 [10 inputs][10 outputs]
constexpr u32 synthesis_bias = 0x02113210;       // i16 x 320
constexpr u32 expected_bits = 0x02113C10;        // i16 by category
constexpr u32 vector_trees = 0x02113C20;         // 7 pointers to i16 [node][bit]
constexpr u32 centroids = 0x02113D74;            // i16 [7][16]
constexpr u32 power_trees = 0x02115110;          // i16 [28][23][2]
constexpr u32 vector_counts = 0x02115B20;        // i16 by category
constexpr u32 vector_dimensions = 0x02115B30;    // i16 by category
constexpr u32 bin_inverses = 0x02115B40;         // i16 by category, Q15
constexpr u32 max_bins = 0x02115B50;             // i16 by category
constexpr u32 standard_deviations = 0x02115B60;  // i16 by power index + 24
constexpr u32 window_narrow = 0x02115BE0;        // i16 x 320
constexpr u32 window_wide = 0x02115E60;          // i16 x 640

// Each region holds 20 coefficients, so 14 regions fill 280 of 320 and 28 regions fill 560 of 640;
// the rest of a frame stays zero.
constexpr int region_size = 20;
constexpr int max_regions = 28;
constexpr int power_tree_nodes = 23;
// Bounds the per-vector bins array in decode_vectors.
constexpr int max_vector_dimension = 6;

// 16-bit fixed-point operations with the saturation of the codec's reference arithmetic.
inline i16 sat16(i32 v) {
    return static_cast<i16>(std::clamp(v, -32768, 32767));
}
inline i16 add16(i32 a, i32 b) {
    return sat16(a + b);
}
inline i16 sub16(i32 a, i32 b) {
    return sat16(a - b);
}
// Negation that maps -32768 to 32767 instead of wrapping.
inline i16 negate16(i16 a) {
    return a == -32768 ? i16{32767} : static_cast<i16>(-a);
}
// Keeps the low 16 bits with wrap-around, e.g. 40000 becomes -25536.
inline i16 low16(i32 v) {
    return static_cast<i16>(static_cast<u16>(static_cast<u32>(v)));
}
// Q15 product; only -1 times -1 would give 32768, which saturates to 32767.
inline i16 mult16(i16 a, i16 b) {
    if (a == -32768 && b == -32768) return 32767;
    return static_cast<i16>((i32{a} * b) >> 15);
}
inline i16 clamp64(i64 v) {
    return static_cast<i16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Address of element `index` of an i16 table; indices outside the table read whatever the image
// holds there (or 0 outside the image).
inline u32 element(u32 table, i32 index) {
    return table + static_cast<u32>(index) * 2;
}

// Reads bits most significant first from 16-bit words; past the end of the words it reads zeros.
// The bit budget bits_left is only decreased by callers, never by next() or read().
class BitReader {
  public:
    BitReader(std::span<const u16> words, i32 bits) : words_(words), bits_left(bits) {}

    int next() {
        // next_word_ advances even past the end, so a later all_ones keeps counting whole words
        // from the right place.
        if (count_ == 0) {
            current_ = next_word_ < words_.size() ? words_[next_word_] : 0;
            ++next_word_;
            count_ = 16;
        }
        --count_;
        return (current_ >> count_) & 1;
    }
    // Reads `n` bits; true when every one of them is set.
    bool all_ones(i32 n) {
        bool ones = true;
        while (n > 0 && count_ > 0) {
            ones &= next() == 1;
            --n;
        }
        for (; n >= 16; n -= 16, ++next_word_)
            ones &= next_word_ < words_.size() && words_[next_word_] == 0xFFFF;
        for (; n > 0; --n) ones &= next() == 1;
        return ones;
    }
    // n bits packed most significant first, e.g. bits 1, 0, 1 give 5.
    i32 read(int n) {
        i32 value = 0;
        for (int i = 0; i < n; ++i) value = (value << 1) | next();
        return value;
    }

  private:
    std::span<const u16> words_;
    std::size_t next_word_ = 0;
    u32 current_ = 0;
    int count_ = 0;

  public:
    // May go negative; decode_siren_frame reads a negative value as an overrun.
    i32 bits_left;
};

// Per region: a power index, the standard deviation looked up from it, and the shift applied to
// the synthesized block.
struct Envelope {
    std::array<i16, max_regions> power{};
    std::array<i16, max_regions> deviation{};
    i16 mag_shift = 0;
};

// Region 0 takes 5 raw bits minus 7, giving -7 to 24. Every later region walks its own Huffman
// tree from power_trees and lowers the power by 12 minus the (non-positive) leaf value. For
// example, leaf -12 keeps the power unchanged and leaf 0 lowers it by 12.
Envelope decode_envelope(const TablePack& t, BitReader& bits, int regions) {
    Envelope env;
    env.power[0] = static_cast<i16>(bits.read(5) - 7);
    bits.bits_left -= 5;
    for (int r = 1; r < regions; ++r) {
        // Walk the region's tree; a walk that leaves the tree's nodes ends with difference 0.
        i32 node = 0;
        for (int step = 0; step < power_tree_nodes; ++step) {
            const int bit = bits.next();
            // Index into the [region][node][bit] table; row 0 is never read because region 0 is
            // coded raw.
            node = t.i16_at(element(power_trees, (r * power_tree_nodes + node) * 2 + bit));
            bits.bits_left -= 1;
            if (node <= 0) break;
            if (node >= power_tree_nodes) {
                node = 0;
                break;
            }
        }
        // A walk that used all 23 steps on inner nodes counts as node 0, so the power drops by 12.
        if (node > 0) node = 0;
        env.power[r] = low16(env.power[r - 1] - node - 12);
    }

    i16 sum = 0, max_index = 0;
    for (int r = 0; r < regions; ++r) {
        const i16 i = low16(env.power[r] + 24);
        if (i > max_index) max_index = i;
        sum = add16(sum, t.i16_at(element(standard_deviations, i)));
    }
    // Starting from 9, each step halves the deviation sum and lowers the largest index by 2 until
    // the sum is below 8 and the index at most 28. The test comes before the decrement, so the
    // shift can end at -1. The deviations are then read at power + 24 + 2 * shift.
    i16 shift = 9;
    while (shift >= 0 && (sum >= 8 || max_index > 28)) {
        --shift;
        sum = static_cast<i16>(sum >> 1);
        max_index = sub16(max_index, 2);
    }
    env.mag_shift = shift;
    for (int r = 0; r < regions; ++r)
        env.deviation[r] =
            t.i16_at(element(standard_deviations, low16(env.power[r] + 24 + 2 * shift)));
    return env;
}

// Half the distance from offset to power, clamped to 0-7; e.g. offset 10 and power 4 give category
// 3. A higher power gives a lower category, which costs more bits.
i16 category_of(i32 offset, i16 power) {
    return static_cast<i16>(std::clamp(sub16(offset, power) >> 1, 0, 7));
}

// The categories of the regions after the rate control's adjustments.
std::array<i16, max_regions> categorize(const TablePack& t, i32 available, int regions,
                                        int possibilities, const Envelope& env, int rate_control) {
    const i32 frame = regions == 14 ? 320 : 640;
    i16 bits_available = static_cast<i16>(std::clamp(available, -32768, 32767));
    // Only five eighths of the bits beyond one per sample count, e.g. 400 available in a 320 frame
    // gives (80 * 5) >> 3 + 320 = 370.
    if (bits_available > frame)
        bits_available = static_cast<i16>(add16(low16((bits_available - frame) * 5) >> 3, frame));
    std::array<i16, 8> usual{};
    for (int c = 0; c < 8; ++c) usual[c] = t.i16_at(element(expected_bits, c));
    // Categories outside 0-7 read the expected-bits table at that offset instead of the cache.
    const auto expected = [&](i32 category) {
        return category >= 0 && category < 8 ? usual[category]
                                             : t.i16_at(element(expected_bits, category));
    };

    // Binary search with steps 32, 16, ..., 1 for the largest offset in -32 to 31 whose expected
    // total still reaches the available bits minus 32.
    i16 offset = -32;
    for (i16 delta = 32; delta > 0; delta = static_cast<i16>(delta >> 1)) {
        const i16 test = add16(offset, delta);
        i16 total = 0;
        for (int r = 0; r < regions; ++r)
            total = add16(total, expected(category_of(test, env.power[r])));
        if (total >= sub16(bits_available, 32)) offset = test;
    }

    // max_rate and min_rate start at the same categories. Each of the possibilities - 1 rounds
    // moves one of them one step: max_rate toward more bits while the two totals together fit
    // twice the budget, otherwise min_rate toward fewer bits.
    std::array<i16, max_regions> max_rate{}, min_rate{};
    i16 total = 0;
    for (int r = 0; r < regions; ++r) {
        max_rate[r] = min_rate[r] = category_of(offset, env.power[r]);
        total = add16(total, expected(max_rate[r]));
    }
    i16 max_bits = total, min_bits = total;
    std::array<i16, 64> balances{};
    int max_pointer = possibilities, min_pointer = possibilities;
    i16 low_region = 0, high_region = 0;
    const i16 twice_available = sat16(i32{bits_available} * 2);
    for (int j = 0; j < possibilities - 1; ++j) {
        if (add16(max_bits, min_bits) <= twice_available) {
            i16 best = 99;
            // Scanning upward with a strict comparison, ties go to the lowest region.
            for (int r = 0; r < regions; ++r) {
                if (max_rate[r] <= 0) continue;
                const i16 value = sub16(sub16(offset, env.power[r]), sat16(max_rate[r] * 2));
                if (value < best) {
                    best = value;
                    low_region = static_cast<i16>(r);
                }
            }
            // Lowerings of max_rate are stored downward from the middle and raisings of min_rate
            // upward. The rounds thus fill balances[max_pointer, min_pointer) with regions ordered
            // from the most-bits end to the fewest-bits end.
            balances[--max_pointer] = low_region;
            max_bits = sub16(max_bits, expected(max_rate[low_region]));
            max_rate[low_region] = sub16(max_rate[low_region], 1);
            max_bits = add16(max_bits, expected(max_rate[low_region]));
        } else {
            i16 best = -99;
            // Scanning downward with a strict comparison, ties go to the highest region.
            for (int r = regions - 1; r >= 0; --r) {
                if (min_rate[r] >= 7) continue;
                const i16 value = sub16(sub16(offset, env.power[r]), sat16(min_rate[r] * 2));
                if (value > best) {
                    best = value;
                    high_region = static_cast<i16>(r);
                }
            }
            balances[min_pointer++] = high_region;
            min_bits = sub16(min_bits, expected(min_rate[high_region]));
            min_rate[high_region] = add16(min_rate[high_region], 1);
            min_bits = add16(min_bits, expected(min_rate[high_region]));
        }
    }
    // rate_control picks how many entries of that ordered list raise a category by one; 0 keeps
    // the most-bits categories of max_rate.
    for (int i = 0; i < rate_control; ++i) {
        const i16 region = balances[max_pointer + i];
        max_rate[region] = add16(max_rate[region], 1);
    }
    return max_rate;
}

// A noise word from the four seeds, which it then advances.
i32 next_noise(std::array<i32, 4>& seeds) {
    // Low 16 bits of the sum of the newest and oldest seeds, plus 1 when bit 15 is set; the seeds
    // then shift along by one.
    i32 word = (seeds[0] + seeds[3]) & 0xFFFF;
    if (word & 0x8000) word = (word + 1) & 0xFFFF;
    seeds[3] = seeds[2];
    seeds[2] = seeds[1];
    seeds[1] = seeds[0];
    seeds[0] = word;
    return word;
}

// Decodes the regions' vectors into `coefs`, with noise fill. Returns false when a category's
// vector shape does not fit a region, which the tables of the codec never hold.
bool decode_vectors(const TablePack& t, BitReader& bits, std::array<i32, 4>& seeds, int regions,
                    const Envelope& env, std::array<i16, max_regions>& categories, i16* coefs) {
    bool ran_out = false;
    bool shapes_fit = true;
    // The sign word and its bit carry over from vector to vector: a vector without sign bits
    // keeps the last ones.
    i32 signs = 0, sign_bit = 0;
    for (int region = 0; region < regions; ++region) {
        i16 category = categories[region];
        i16* out = coefs + region * region_size;
        const i16 deviation = env.deviation[region];
        // Categories 0-6 carry coded vectors; category 7 carries none and is pure noise.
        if (category < 7) {
            const u32 tree = t.u32_at(vector_trees + static_cast<u32>(category) * 4);
            const i16 dimension = t.i16_at(element(vector_dimensions, category));
            const i16 vectors = t.i16_at(element(vector_counts, category));
            const i16 max_bin_plus_one = add16(t.i16_at(element(max_bins, category)), 1);
            const i16 inverse = t.i16_at(element(bin_inverses, category));
            // More than 6 bins per vector, or more than 20 coefficients per region, would overrun
            // the bins array or the region.
            if (dimension > max_vector_dimension ||
                (dimension > 0 && vectors > 0 && i32{dimension} * vectors > region_size)) {
                shapes_fit = false;
                ran_out = true;
            }
            i16* write = out;
            for (int n = 0; n < vectors && !ran_out; ++n) {
                i32 index = 0;
                // Positive tree entries are inner nodes; the walk ends on an entry of 0 or below,
                // whose negation is the vector index. Each bit costs one unit of budget, and an
                // empty budget stops the walk.
                do {
                    if (bits.bits_left <= 0) {
                        ran_out = true;
                        break;
                    }
                    const int bit = bits.next();
                    index = t.i16_at(tree + static_cast<u32>(sat16(index * 2) + bit) * 2);
                    bits.bits_left -= 1;
                } while (index > 0);
                if (ran_out) break;
                index = negate16(static_cast<i16>(index));

                // The index is split into dimension digits in base max_bin + 1, last digit first,
                // using the Q15 inverse instead of a division. For example, with base 3, an exact
                // inverse and index 7: 7 gives quotient 2 and digit 1, then 2 gives digit 2, so a
                // dimension of 2 yields bins {2, 1}.
                std::array<i16, max_vector_dimension> bins{};
                int nonzero = 0;
                i16 p = static_cast<i16>(index);
                for (int j = dimension - 1; j >= 0; --j) {
                    const i16 q = mult16(p, inverse);
                    bins[j] = sub16(p, low16(i32{q} * max_bin_plus_one));
                    p = q;
                    if (bins[j] != 0) ++nonzero;
                }
                // Each nonzero bin needs one sign bit; too few bits left ends coding for the
                // frame.
                if (bits.bits_left < nonzero) {
                    ran_out = true;
                    break;
                }
                if (nonzero != 0) {
                    signs = 0;
                    for (int j = 0; j < nonzero; ++j) {
                        signs = (signs << 1) | bits.next();
                        bits.bits_left -= 1;
                    }
                    // sign_bit points at the first sign read; a clear sign bit makes the value
                    // negative, and zero values use no sign bit.
                    sign_bit = 1 << (nonzero - 1);
                }
                for (int j = 0; j < dimension; ++j) {
                    const i16 centroid = t.i16_at(element(centroids, category * 16 + bins[j]));
                    // The centroid is scaled by the region's deviation with a 12-bit shift.
                    i16 value = low16((i32{deviation} * centroid) >> 12);
                    if (value != 0) {
                        if ((signs & sign_bit) == 0) value = negate16(value);
                        sign_bit >>= 1;
                    }
                    *write++ = value;
                }
            }
            // The region that ran out also becomes 7, so its partly decoded values are all
            // overwritten by noise.
            if (ran_out) {
                // The rest of the frame, and this region again, become noise.
                for (int j = region + 1; j < regions; ++j) categories[j] = 7;
                category = 7;
            }
        }

        // Categories 5 and 6 fill only the coefficients left at zero with plus or minus fill. Each
        // filled coefficient uses the next bit of the region half's noise word; coded coefficients
        // use none.
        if (category == 5 || category == 6) {
            const i16 fill =
                mult16(deviation, t.i16_at(noise_factors + static_cast<u32>(category - 5) * 4));
            for (int half = 0; half < 2; ++half) {
                i32 word = next_noise(seeds);
                for (int j = 0; j < 10; ++j) {
                    i16& c = out[half * 10 + j];
                    if (c != 0) continue;
                    c = (word & 1) ? fill : negate16(fill);
                    word >>= 1;
                }
            }
        } else if (category == 7) {
            const i16 fill = mult16(deviation, t.i16_at(noise_factors + 8));
            for (int half = 0; half < 2; ++half) {
                i32 word = next_noise(seeds);
                for (int j = 0; j < 10; ++j) {
                    out[half * 10 + j] = (word & 1) ? fill : negate16(fill);
                    word >>= 1;
                }
            }
        }
    }
    // The extra unit makes an overrun that ended exactly at zero show as negative to
    // decode_siren_frame.
    if (ran_out) bits.bits_left -= 1;
    return shapes_fit;
}

// With no pack, every table is read from an empty pack.
SirenTransformTables read_transform_tables(const std::shared_ptr<const TablePack>& pack) {
    static const TablePack no_tables;
    const TablePack& t = pack ? *pack : no_tables;
    SirenTransformTables tables;
    tables.source = pack;
    for (u32 i = 0; i < 10; ++i) tables.dither_narrow[i] = t.u32_at(dither_narrow + 4 * i);
    for (u32 i = 0; i < 20; ++i) tables.dither_wide[i] = t.u32_at(dither_wide + 4 * i);
    for (int i = 0; i < 100; ++i) tables.core[i] = t.i16_at(element(core_matrix, i));
    for (u32 stage = 0; stage < 6; ++stage) {
        const u32 pairs = t.u32_at(rotation_tables + 4 * stage);
        auto& values = tables.rotations[stage];
        // Stage s holds 20 << s values, i.e. (20 << s) / 4 groups of four, one group per scalar
        // butterfly step of a set spanning 20 << s outputs.
        values.resize(20u << stage);  // (20 << stage) / 2 pairs
        for (u32 i = 0; i < values.size(); ++i) values[i] = t.i16_at(pairs + 2 * i);
        auto& low = tables.low_factors[stage];
        auto& high = tables.high_factors[stage];
        // With inputs interleaved as (low even, high even, low odd, high odd), one 16-bit
        // multiply-add of a group gives both even and both odd outputs of one step, the same sums
        // as the scalar path.
        for (std::size_t i = 0; i + 3 < values.size(); i += 4) {
            const i16 cos_even = values[i], msin_even = values[i + 1];
            const i16 cos_odd = values[i + 2], msin_odd = values[i + 3];
            low.insert(low.end(), {cos_even, negate16(msin_even), cos_odd, msin_odd});
            high.insert(high.end(), {msin_even, cos_even, msin_odd, negate16(cos_odd)});
        }
        if (std::find(values.begin(), values.end(), i16{-32768}) != values.end())
            tables.rotations_fit_32_bits = false;
    }
    for (int i = 0; i < 320; ++i) tables.bias[i] = t.i16_at(element(synthesis_bias, i));
    for (int i = 0; i < 320; ++i) tables.window_narrow[i] = t.i16_at(element(window_narrow, i));
    for (int i = 0; i < 640; ++i) tables.window_wide[i] = t.i16_at(element(window_wide, i));
    return tables;
}

#if defined(__SSE2__)
// The eight 16-bit lanes in reverse order.
inline __m128i reverse_lanes(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    return _mm_shuffle_epi32(v, 0x4E);
}
#endif

// The type IV DCT of `n` coefficients (320 or 640) into `out`.
void inverse_dct(const SirenTransformTables& t, const i16* in, i16* out, int n) {
    // n = 10 << (log - 1): 320 gives 6 and 640 gives 7.
    const int log = n == 320 ? 6 : 7;  // n = 10 << (log - 1)
    std::array<i16, 640> buffer_a,
        buffer_b;  // each stage writes all n values before the next reads
    i16* src = buffer_a.data();
    i16* dst = buffer_b.data();

    // First stage: sum and difference of neighbours with one dither bit each.
    {
        const auto& dither = n == 320 ? t.dither_narrow : t.dither_wide;
        u32 word = 0;
        // Each dither word serves 16 butterflies: its top bit is added to the low input of the sum
        // and the next bit to the low input of the difference. Sums go forward from the start and
        // differences backward from the end, e.g. k = 0 fills src[0] and src[n - 1].
        for (int k = 0; k < n / 2; ++k) {
            if (k % 16 == 0) word = dither[k / 16];
            const i16 low = in[2 * k], high = in[2 * k + 1];
            // The sum of two 16-bit values is kept in 32 bits and halved, so it fits 16 bits again
            // before low16.
            const i32 sum = add16(low, static_cast<i32>(word >> 31)) + i32{high};
            const i32 difference =
                add16(low, static_cast<i32>((word >> 30) & 1)) + i32{negate16(high)};
            word <<= 2;
            src[k] = low16(sum >> 1);
            src[n - 1 - k] = low16(difference >> 1);
        }
    }
    // Further stages split every set into a sum half and a difference half until sets are 10.
    for (int stage = 1; stage <= log - 2; ++stage) {
        const int span = n >> stage;
        const i16* from = src;
        for (int set = 0; set < (1 << stage); ++set) {
            i16* low = dst + set * span;
            i16* high = low + span;
            int k = 0;
#if defined(__SSE2__)
            // Eight butterflies at a time with the same saturating adds.
            for (; k + 8 <= span / 2; k += 8) {
                const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
                const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
                from += 16;
                // Even lanes, sign-extended from the low halves, are the x inputs and odd lanes
                // the y inputs; packing cannot saturate because all of them are 16-bit values.
                const __m128i x = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16),
                                                  _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
                const __m128i y = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm_adds_epi16(x, y));
                low += 8;
                high -= 8;
                const __m128i difference =
                    _mm_adds_epi16(x, _mm_subs_epi16(_mm_setzero_si128(), y));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(high), reverse_lanes(difference));
            }
#endif
            // Finishes what the vector loop leaves, e.g. 2 of the 10 butterflies of a 20-value
            // set.
            for (; k < span / 2; ++k) {
                const i16 x = *from++, y = *from++;
                *low++ = add16(x, y);
                *--high = add16(x, negate16(y));
            }
        }
        std::swap(src, dst);
    }
    // The 10-point core transforms.
    const auto& core = t.core;
    for (int set = 0; set < n / 10; ++set) {
        const i16* x = src + set * 10;
        i16* y = dst + set * 10;
        std::array<i64, 10> sums{};
        for (int i = 0; i < 10; ++i) {
            const i32 xi = x[i];
            const i16* row = core.data() + i * 10;
            for (int k = 0; k < 10; ++k) sums[k] += xi * row[k];
        }
        // Sums are kept in 64 bits, rounded by 2^14, shifted by 15 and clamped to 16 bits.
        for (int k = 0; k < 10; ++k) y[k] = clamp64((sums[k] + (1 << 14)) >> 15);
    }
    std::swap(src, dst);
    // Rotation stages, from sets of 20 up to the whole frame.
    int table = 0;
    // Rotation table 0 serves sets of 20, and each later table serves sets twice as large, up to
    // the whole frame. Each step rotates two low-half and two high-half inputs into two outputs
    // written forward at the start of the set and two written backward from its end. The last
    // stage writes straight into out.
    for (int stage = log - 2; stage >= 0; --stage, ++table) {
        const int span = n >> stage;
        const i16* pairs = t.rotations[table].data();
        i16* target = stage == 0 ? out : dst;
        for (int set = 0; set < (1 << stage); ++set) {
            const i16* in_low = src + set * span;
            const i16* in_high = in_low + span / 2;
            i16* out_low = target + set * span;
            i16* out_high = out_low + span;
            const i16* entry = pairs;
            int k = 0;
#if defined(__SSE2__)
            // Four butterfly pairs at a time: each output is one multiply-add of an (even or odd)
            // low and high input pair, exact while no factor is -32768.
            if (t.rotations_fit_32_bits) {
                const i16* low_factors = t.low_factors[table].data();
                const i16* high_factors = t.high_factors[table].data();
                const __m128i rounding = _mm_set1_epi32(1 << 13);
                const auto load = [](const i16* p) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                };
                const auto product = [&](__m128i inputs, const i16* factors) {
                    return _mm_srai_epi32(
                        _mm_add_epi32(_mm_madd_epi16(inputs, load(factors)), rounding), 14);
                };
                // For a set of 20, span / 4 is 5: one block of 4 steps here, then 1 scalar step,
                // which starts at entry + 4 * k.
                for (; k + 4 <= span / 4; k += 4) {
                    const __m128i lows = load(in_low), highs = load(in_high);
                    in_low += 8;
                    in_high += 8;
                    const __m128i first = _mm_unpacklo_epi16(lows, highs);
                    const __m128i second = _mm_unpackhi_epi16(lows, highs);
                    const i16* lf = low_factors + 4 * k;
                    const i16* hf = high_factors + 4 * k;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_low),
                                     _mm_packs_epi32(product(first, lf), product(second, lf + 8)));
                    out_low += 8;
                    out_high -= 8;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_high),
                                     reverse_lanes(_mm_packs_epi32(product(first, hf),
                                                                   product(second, hf + 8))));
                }
                entry += 4 * k;
            }
#endif
            for (; k < span / 4; ++k) {
                const i32 low_even = *in_low++, low_odd = *in_low++;
                const i32 high_even = *in_high++, high_odd = *in_high++;
                const i16 cos_even = entry[0], msin_even = entry[1];
                const i16 cos_odd = entry[2], msin_odd = entry[3];
                entry += 4;
                // Each product fits 32 bits; their sum may not.
                const auto rotate = [](i32 a, i32 b) {
                    // Q14 result rounded by 2^13; the 64-bit sum avoids overflow when two large
                    // products add up.
                    return clamp64((i64{a} + b + (1 << 13)) >> 14);
                };
                *out_low++ = rotate(cos_even * low_even, negate16(msin_even) * high_even);
                *--out_high = rotate(msin_even * low_even, cos_even * high_even);
                *out_low++ = rotate(cos_odd * low_odd, msin_odd * high_odd);
                *--out_high = rotate(msin_odd * low_odd, negate16(cos_odd) * high_odd);
            }
        }
        std::swap(src, dst);
    }
    if (n == 320) {
        for (int i = 0; i < 320; ++i) out[i] = add16(out[i], t.bias[i]);
    }
}

}  // namespace

SirenFrame decode_siren_frame(SirenDecoder& decoder, std::span<const u16> words, u16 bit_count) {
    static const TablePack no_tables;
    const TablePack& t = decoder.pack ? *decoder.pack : no_tables;
    // 28 regions select the 640-point frame with 5 rate-control bits (32 choices); otherwise 320
    // points with 4 bits (16 choices).
    const bool wide = decoder.region_count == 28;
    const int regions = wide ? 28 : 14;
    const int n = wide ? 640 : 320;
    const int control_bits = wide ? 5 : 4;
    const int possibilities = wide ? 32 : 16;

    BitReader bits(words, bit_count);
    Envelope env = decode_envelope(t, bits, regions);
    // The budget left after the envelope and the control bits is what categorize shares out among
    // the regions.
    const i32 rate_control = bits.read(control_bits);
    bits.bits_left -= control_bits;
    auto categories = categorize(t, bits.bits_left, regions, possibilities, env, rate_control);

    std::array<i16, 640> coefs{};
    int errors = 0;
    if (!decode_vectors(t, bits, decoder.seeds, regions, env, categories, coefs.data()))
        errors |= 8;

    // Unused bits must all be set (flag 1). Running past the budget is an error (flag 2) only when
    // the fewest-bits choice was not selected.
    if (bits.bits_left > 0) {
        if (!bits.all_ones(bits.bits_left)) errors |= 1;
    } else if (rate_control < possibilities - 1 && bits.bits_left < 0) {
        errors |= 2;
    }
    // Region powers outside -15 to 24 mark the frame bad (flag 4).
    for (int r = 0; r < regions; ++r)
        if (env.power[r] > 24 || env.power[r] < -15) errors |= 4;

    const int valid = regions * region_size;
    i32 mag_shift = env.mag_shift;
    // A bad frame replays the last good coefficients and shift once, then clears them, so a second
    // bad frame in a row synthesizes zeros with shift 0.
    if (errors != 0) {
        std::copy_n(decoder.previous_coefficients.begin(), valid, coefs.begin());
        std::fill_n(decoder.previous_coefficients.begin(), valid, i16{0});
        mag_shift = decoder.previous_mag_shift;
        decoder.previous_mag_shift = 0;
    } else {
        std::copy_n(coefs.begin(), valid, decoder.previous_coefficients.begin());
        decoder.previous_mag_shift = mag_shift;
    }
    // Coefficients above the coded regions, e.g. 280-319 for 320 points, are zero.
    std::fill(coefs.begin() + valid, coefs.begin() + n, i16{0});

    SirenFrame frame;
    frame.error = errors != 0;
    frame.samples = synthesize_siren_frame(
        decoder, std::span(coefs).first(static_cast<std::size_t>(n)), mag_shift);
    return frame;
}

std::vector<i16> synthesize_siren_frame(SirenDecoder& decoder, std::span<const i16> coefficients,
                                        i32 mag_shift) {
    const int n = decoder.region_count == 28 ? 640 : 320;
    std::array<i16, 640> coefs{};
    // At most n coefficients are used; a shorter span leaves the rest at zero.
    std::copy_n(coefficients.begin(), std::min<std::size_t>(coefficients.size(), n), coefs.begin());
    // The cached tables are rebuilt when there are none yet or when they were read from a
    // different pack than the decoder now holds.
    if (!decoder.transform || decoder.transform->source != decoder.pack)
        decoder.transform =
            std::make_shared<const SirenTransformTables>(read_transform_tables(decoder.pack));
    const SirenTransformTables& transform = *decoder.transform;
    std::array<i16, 640> fresh;
    inverse_dct(transform, coefs.data(), fresh.data(), n);
    // A positive shift is an arithmetic right shift; any negative shift only doubles the samples,
    // with saturation.
    if (mag_shift > 0) {
        for (int i = 0; i < n; ++i) fresh[i] = static_cast<i16>(fresh[i] >> mag_shift);
    } else if (mag_shift < 0) {
        for (int i = 0; i < n; ++i) fresh[i] = sat16(fresh[i] * 2);
    }

    // Each half of the output joins one half of the new block, read forwards and backwards,
    // with the kept second half of the last block: the time-domain aliasing of the two cancels.
    std::vector<i16> samples(static_cast<std::size_t>(n));
    const i16* window = n == 640 ? transform.window_wide.data() : transform.window_narrow.data();
    const int h = n / 2;
    i16* previous = decoder.previous_samples.data();
    const auto w = [&](int i) { return i64{window[i]}; };
    for (int i = 0; i < h; ++i) {
        // Q13 window products rounded by 4096. For n = 320 and i = 0, sample 0 joins fresh[159]
        // weighted by window[0] with previous[0] weighted by window[319].
        samples[i] = clamp64((w(i) * fresh[h - 1 - i] + w(n - 1 - i) * previous[i] + 4096) >> 13);
        samples[h + i] =
            clamp64((w(h + i) * fresh[i] - w(h - 1 - i) * previous[h - 1 - i] + 4096) >> 13);
    }
    // The second half of the new block is kept for the next frame's overlap.
    std::copy_n(fresh.begin() + h, h, previous);
    return samples;
}

SirenClip decode_siren_clip(std::shared_ptr<const TablePack> pack, ByteSpan bytes, u32 bit_rate,
                            u32 bandwidth) {
    SirenClip clip;
    // Rates outside 400-51200 give an empty clip.
    if (bit_rate < 400 || bit_rate > 51200) return clip;
    SirenDecoder decoder(std::move(pack), bandwidth != 7000);
    // bit_rate / 50 bits per frame, e.g. 16000 gives 320 bits in 40 bytes; 51200 gives 1024 bits,
    // exactly the 64 words of the buffer.
    const auto frame_bits = static_cast<u16>(bit_rate / 50);
    const std::size_t frame_bytes = frame_bits / 8;
    // Trailing bytes that do not fill a whole frame are dropped.
    const std::size_t frames = bytes.size() / frame_bytes;
    clip.samples.reserve(frames * decoder.frame_size);
    std::array<u16, 64> words;
    for (std::size_t f = 0; f < frames; ++f) {
        const ByteSpan frame = bytes.subspan(f * frame_bytes, frame_bytes);
        words.fill(0);
        for (std::size_t i = 0; i < frame.size(); ++i)
            words[i / 2] |= static_cast<u16>(frame[i] << (i % 2 ? 8 : 0));
        const SirenFrame out = decode_siren_frame(decoder, words, frame_bits);
        clip.samples.insert(clip.samples.end(), out.samples.begin(), out.samples.end());
        // Bad frames still add their replayed or zero-based samples, so the clip's length depends
        // only on the frame count.
        if (out.error) ++clip.error_frames;
    }
    return clip;
}

}  // namespace km
