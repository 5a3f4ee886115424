#pragma once
// Test scenes of the 2D engines written as their JSON text: guest writes applied in order to a
// bare bus (the format of tests/present/README.md).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace km::test {

class SceneWriter {
  public:
    SceneWriter& u8(std::uint32_t address, std::uint32_t value);
    SceneWriter& u16(std::uint32_t address, std::uint32_t value);
    SceneWriter& u32(std::uint32_t address, std::uint32_t value);
    // `count` copies of one byte.
    SceneWriter& fill(std::uint32_t address, std::uint32_t byte, std::uint32_t count);
    SceneWriter& bytes(std::uint32_t address, std::span<const std::uint8_t> data);

    std::string text() const;

  private:
    std::vector<std::string> writes_;
};

}  // namespace km::test
