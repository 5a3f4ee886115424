/*
 * Builds the recogniser's content fixture: the overlay bytes are read from a path fixed when the
 * tests are built, then placed as overlay 6 of a synthetic content folder next to a generated
 * dictionary.
 */
#include "support/recogniser_fixture.hpp"

#include <string>

#include "platform/files.hpp"
#include "support/machine_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::test {

Result<Bytes> recogniser_overlay() {
    const std::filesystem::path code_path = RECOGNISER_OVERLAY_CODE;
    if (code_path.empty())
        return fail(
            "the recogniser's stand-in overlay was not built (arm-none-eabi-gcc is missing)");
    return read_file(code_path);
}

Status write_recogniser_fixture(const std::filesystem::path& dest) {
    const Bytes overlay = KM_TRY(recogniser_overlay());
    SyntheticContent content(dest, 0x100);
    content.overlay(6, recogniser_overlay_base, overlay);
    content.write();
    std::string dictionary(recogniser_fixture_dictionary_size, '\0');
    // Each byte is i*7+1 cut to a char: byte 0 is 1, byte 1 is 8, and byte 37 is 260 mod 256 = 4.
    for (std::size_t i = 0; i < dictionary.size(); ++i)
        dictionary[i] = static_cast<char>(i * 7 + 1);
    write_test_file(dest / "assets/dltjdb.dat", dictionary);
    return {};
}

}  // namespace km::test
