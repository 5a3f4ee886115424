#include "support/temp_folder.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace km::test {

// The name joins the pid with a process-wide atomic counter, so each instance in a process gets
// its own folder.
TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("km_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // Clears anything left under the same name before creating the folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Uses the error_code overload so that the destructor does not throw.
    std::filesystem::remove_all(path_, ignored);
}

void write_test_file(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Opens in binary mode with truncation, so the file holds exactly `bytes`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace km::test
