#include "support/lz_encode.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace km::test {
namespace {

struct Match {
    std::size_t length = 0;
    std::size_t distance = 0;  // how far back the copy starts (1 = the previous byte)
};

// Longest match for plain[pos...] starting within `window` bytes back, brute force over a few
// candidates kept per 3-byte prefix.
class Matcher {
  public:
    Matcher(const Data& plain, std::size_t window, std::size_t min_distance)
        : plain_(plain),
          window_(window),
          min_distance_(min_distance),
          heads_(1 << 16, npos),
          chain_(plain.size(), npos) {}

    Match find(std::size_t pos, std::size_t max_length) const {
        Match best;
        if (pos + 3 > plain_.size()) return best;
        std::size_t candidate = heads_[hash(pos)];
        for (int tries = 0; candidate != npos && tries < 32;
             ++tries, candidate = chain_[candidate]) {
            const std::size_t distance = pos - candidate;
            if (distance > window_) break;
            if (distance < min_distance_) continue;
            std::size_t length = 0;
            while (length < max_length && pos + length < plain_.size() &&
                   plain_[candidate + length] == plain_[pos + length])
                ++length;
            if (length > best.length) best = {length, distance};
        }
        return best;
    }

    void insert(std::size_t pos) {
        if (pos + 3 > plain_.size()) return;
        const std::size_t h = hash(pos);
        chain_[pos] = heads_[h];
        heads_[h] = pos;
    }

  private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t hash(std::size_t pos) const {
        return (plain_[pos] * 2654435761u ^ plain_[pos + 1] * 40503u ^ plain_[pos + 2]) & 0xFFFF;
    }
    const Data& plain_;
    std::size_t window_, min_distance_;
    std::vector<std::size_t> heads_, chain_;
};

Data lz_header(std::uint8_t type, std::size_t size) {
    if (size > 0xFFFFFF) throw std::invalid_argument("LZ77 size over 24 bits");
    return {type, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16)};
}

template <class EmitCopy>
Data lz_encode(const Data& plain, std::uint8_t type, std::size_t min_length, std::size_t max_length,
               EmitCopy emit_copy) {
    Data out = lz_header(type, plain.size());
    Matcher matcher(plain, 4096, 1);
    std::size_t pos = 0, flag_at = 0;
    int bit = -1;
    while (pos < plain.size()) {
        if (bit < 0) {
            flag_at = out.size();
            out.push_back(0);
            bit = 7;
        }
        const Match match = matcher.find(pos, max_length);
        if (match.length >= min_length) {
            out[flag_at] |= static_cast<std::uint8_t>(1 << bit);
            emit_copy(out, match.length, match.distance - 1);
            for (std::size_t k = 0; k < match.length; ++k) matcher.insert(pos + k);
            pos += match.length;
        } else {
            out.push_back(plain[pos]);
            matcher.insert(pos);
            ++pos;
        }
        --bit;
    }
    return out;
}

}  // namespace

Data mixed_plain_data(std::size_t size, unsigned seed, std::size_t longest) {
    std::mt19937 rng(seed);
    Data data;
    data.reserve(size + longest);
    while (data.size() < size) {
        const std::size_t length = 3 + rng() % (longest - 2);
        switch (rng() % 4) {
            case 0:
                for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 1:
                data.insert(data.end(), length, static_cast<std::uint8_t>(rng()));
                break;
            default: {
                const std::size_t back = 1 + rng() % std::min<std::size_t>(4000, data.size() + 1);
                for (std::size_t i = 0; i < length; ++i)
                    data.push_back(back > data.size() ? 0 : data[data.size() - back]);
            }
        }
    }
    data.resize(size);
    return data;
}

Data lz10_encode(const Data& plain) {
    return lz_encode(plain, 0x10, 3, 18, [](Data& out, std::size_t length, std::size_t d) {
        out.push_back(static_cast<std::uint8_t>(((length - 3) << 4) | (d >> 8)));
        out.push_back(static_cast<std::uint8_t>(d));
    });
}

Data lz11_encode(const Data& plain) {
    return lz_encode(plain, 0x11, 2, 0x10110, [](Data& out, std::size_t length, std::size_t d) {
        if (length <= 16) {
            out.push_back(static_cast<std::uint8_t>(((length - 1) << 4) | (d >> 8)));
            out.push_back(static_cast<std::uint8_t>(d));
        } else if (length <= 0x110) {
            const std::size_t n = length - 0x11;
            out.push_back(static_cast<std::uint8_t>(n >> 4));
            out.push_back(static_cast<std::uint8_t>(((n & 0xF) << 4) | (d >> 8)));
            out.push_back(static_cast<std::uint8_t>(d));
        } else {
            const std::size_t n = length - 0x111;
            out.push_back(static_cast<std::uint8_t>(0x10 | (n >> 12)));
            out.push_back(static_cast<std::uint8_t>(n >> 4));
            out.push_back(static_cast<std::uint8_t>(((n & 0xF) << 4) | (d >> 8)));
            out.push_back(static_cast<std::uint8_t>(d));
        }
    });
}

Data blz_encode(const Data& plain) {
    // Work on the reversed data: the decoder fills the output from its end downwards, and a
    // copy reads bytes 3 to 4098 positions further up, i.e. earlier in the reversed data.
    const std::size_t n = plain.size();
    Data reversed(plain.rbegin(), plain.rend());
    Matcher matcher(reversed, 4098, 3);

    struct Token {
        bool copy;
        std::size_t length;     // output bytes
        std::uint8_t bytes[2];  // in consumption order: the literal, or hi then lo
    };
    std::vector<Token> tokens;
    for (std::size_t pos = 0; pos < n;) {
        const Match match = matcher.find(pos, 18);
        if (match.length >= 3) {
            const std::size_t d = match.distance - 3;
            tokens.push_back({true,
                              match.length,
                              {static_cast<std::uint8_t>(((match.length - 3) << 4) | (d >> 8)),
                               static_cast<std::uint8_t>(d)}});
            for (std::size_t k = 0; k < match.length; ++k) matcher.insert(pos + k);
            pos += match.length;
        } else {
            tokens.push_back({false, 1, {reversed[pos], 0}});
            matcher.insert(pos);
            ++pos;
        }
    }

    // Input cost of each token, flag bytes counted with the token that starts a group.
    const std::size_t k = tokens.size();
    std::vector<std::size_t> in_cost(k), out_len(k);
    for (std::size_t i = 0; i < k; ++i) {
        in_cost[i] = (tokens[i].copy ? 2 : 1) + (i % 8 == 0 ? 1 : 0);
        out_len[i] = tokens[i].length;
    }
    // Decoding in place works when, for every point of the token run, the tokens still to come
    // produce at least as many bytes as they consume. Take the longest run from the start
    // (the end of the data) for which that holds; what it does not cover is stored as is.
    std::size_t used = 0;
    {
        long long suffix = 0;  // out - in of tokens [i, j) for the candidate j, scanned below
        std::size_t best = 0;
        for (std::size_t j = 1; j <= k; ++j) {
            // Check every suffix of tokens [0, j): out(i..j) >= in(i..j).
            suffix = 0;
            bool ok = true;
            for (std::size_t i = j; i-- > 0;) {
                suffix += static_cast<long long>(out_len[i]) - static_cast<long long>(in_cost[i]);
                if (suffix < 0) {
                    ok = false;
                    break;
                }
            }
            if (ok) best = j;
            if (j - best > 64) break;  // nothing further will pay for itself in test data
        }
        used = best;
    }

    std::size_t covered = 0;
    for (std::size_t i = 0; i < used; ++i) covered += tokens[i].length;
    Data stream;  // in consumption order
    std::size_t flag_at = 0;
    for (std::size_t i = 0; i < used; ++i) {
        if (i % 8 == 0) {
            flag_at = stream.size();
            stream.push_back(0);
        }
        if (tokens[i].copy) {
            stream[flag_at] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            stream.push_back(tokens[i].bytes[0]);
            stream.push_back(tokens[i].bytes[1]);
        } else {
            stream.push_back(tokens[i].bytes[0]);
        }
    }

    const std::size_t head = n - covered;
    Data out(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(head));
    out.insert(out.end(), stream.rbegin(), stream.rend());
    const std::size_t compressed = stream.size() + 8;
    const std::size_t end = out.size() + 8;
    if (end > n) throw std::invalid_argument("data too random for the test BLZ encoder");
    const std::size_t growth = n - end;
    out.push_back(static_cast<std::uint8_t>(compressed));
    out.push_back(static_cast<std::uint8_t>(compressed >> 8));
    out.push_back(static_cast<std::uint8_t>(compressed >> 16));
    out.push_back(8);
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(growth >> s));
    return out;
}

}  // namespace km::test
