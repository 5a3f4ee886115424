/*
 * Picks the data folder from the first of APPDATA, XDG_DATA_HOME and HOME that is set and
 * non-empty, and gives none when none of them is.
 */
#include "platform/paths.hpp"

#include "platform/env.hpp"

namespace km {

std::optional<std::filesystem::path> data_folder() {
    if (auto appdata = env_value("APPDATA"); appdata && !appdata->empty())
        return std::filesystem::path(*appdata) / "Kalimora+";
    if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty())
        return std::filesystem::path(*xdg) / "Kalimora+";
    // Without XDG_DATA_HOME, this falls back to the XDG default folder under the home folder.
    if (auto home = env_value("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".local" / "share" / "Kalimora+";
    return std::nullopt;
}

}  // namespace km
