#pragma once
// A machine for natives that find the game's records through literal words: a synthetic code
// image holding the given words, assembled into a whole machine, with a few guest-memory
// helpers.

#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "support/machine_fixture.hpp"

namespace km::test {

struct LiteralMachine {
    SyntheticContent content;
    GuestMachine m;
    DecliningHost host;

    // `literals`: (address, word) pairs of the code image.
    explicit LiteralMachine(const std::vector<std::pair<u32, u32>>& literals)
        : m(build(content, literals)) {}

    u32 word(u32 address) const { return bus_read_u32(m.bus, address); }
    void set(u32 address, u32 value) { bus_write_u32(m.bus, address, value); }
    std::vector<u32> words(u32 address, u32 count) const {
        std::vector<u32> out;
        for (u32 i = 0; i < count; ++i) out.push_back(word(address + 4 * i));
        return out;
    }
    // A guest call with arguments of any kind; word buffers come back filled.
    u32 call(u32 address, std::vector<GuestArg>& args) {
        return call_guest(m, host, address, args);
    }

  private:
    static GuestMachine build(SyntheticContent& content,
                              const std::vector<std::pair<u32, u32>>& literals) {
        for (const auto& [address, value] : literals) content.put_word(address, value);
        return make_machine(content);
    }
};

}  // namespace km::test
