/*
 * Points SDL's disk audio driver at output.raw in a fresh temporary folder, then reads that file
 * back as raw 32-bit floats.
 */
#include "support/disk_audio.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace km::test {

DiskAudio::DiskAudio() : file_(folder_ / "output.raw") {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
}

std::vector<float> DiskAudio::samples() const {
    std::ifstream in(file_, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Integer division drops any trailing partial float, and a missing file reads as no samples.
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace km::test
