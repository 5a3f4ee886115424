// kmdev fixture-save DEST: save block maps and a battery save holding blocks A and B.

#include "kmdev.hpp"
#include "support/save_fixture.hpp"

namespace {

int run_fixture_save(const kmdev::Args& args);

const kmdev::Command fixture_save_command{"fixture-save", "DEST", run_fixture_save};
const kmdev::Register fixture_save{fixture_save_command};

int run_fixture_save(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(fixture_save_command);
    km::test::write_save_fixture(args[0]);
    return 0;
}

}  // namespace
