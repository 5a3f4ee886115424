#pragma once
// SHA-1 digests, written as 40 lower-case hexadecimal digits.

#include <array>
#include <memory>
#include <string>

#include "content/bytes.hpp"

namespace km {

using Sha1Digest = std::array<u8, 20>;

Sha1Digest sha1(ByteSpan bytes);
std::string sha1_hex(ByteSpan bytes);

// A digest over data that arrives in pieces.
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(ByteSpan bytes);
    Sha1Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace km
