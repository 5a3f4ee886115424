#pragma once
// Live audio output in tests: SDL's disk driver writes every buffer the stream plays to a file
// in a fresh folder, as interleaved 32-bit floats.

#include <filesystem>
#include <vector>

#include "support/temp_folder.hpp"

namespace km::test {

class DiskAudio {
  public:
    // Chooses the disk driver and its file for the streams opened from now on.
    DiskAudio();

    const TempFolder& folder() const { return folder_; }
    const std::filesystem::path& file() const { return file_; }
    // What the streams have written so far (nothing when the file does not exist).
    std::vector<float> samples() const;

  private:
    TempFolder folder_;
    std::filesystem::path file_;
};

}  // namespace km::test
