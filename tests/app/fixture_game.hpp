#pragma once
// The fixture cartridge extracted into a content folder of its own and assembled into the
// machine record the front end runs, as the program builds it. The folder lives as long as the
// game, for the cartridge reads.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/pass.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/temp_folder.hpp"

namespace km::test {

class FixtureGame {
  public:
    // `edit` may change the content folder before the machine is built.
    explicit FixtureGame(const FixtureOptions& options = {},
                         const std::function<void(const std::filesystem::path&)>& edit = {});

    // Empty when the game was built; else why not.
    const std::string& error() const { return error_; }
    app::GameMachine& game() { return *game_; }
    GuestMachine& machine() { return game_->machine; }
    MemoryBus& bus() { return game_->machine.bus; }
    const std::filesystem::path& content() const { return content_; }

  private:
    TempFolder folder_;
    std::filesystem::path content_;
    std::optional<app::GameMachine> game_;
    std::string error_;
};

inline FixtureGame::FixtureGame(const FixtureOptions& options,
                                const std::function<void(const std::filesystem::path&)>& edit)
    : content_(folder_ / "content") {
    if (auto written = write_fixture_content(content_, options); !written) {
        error_ = written.error().text;
        return;
    }
    if (edit) edit(content_);
    auto image = load_static_image(content_);
    if (!image) {
        error_ = image.error().text;
        return;
    }
    auto flow = read_flow_code(*image);
    if (!flow) {
        error_ = flow.error().text;
        return;
    }
    auto machine = new_guest_machine(std::move(*image));
    if (!machine) {
        error_ = machine.error().text;
        return;
    }
    game_.emplace(app::GameMachine{std::move(*machine), std::move(*flow)});
}

}  // namespace km::test
