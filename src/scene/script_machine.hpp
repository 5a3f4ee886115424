#pragma once
// All event scripts of the game by reference. The resource map names the file of each script
// number in each of the four slots; the script directory (the pair table of the game's master
// directory script) gives the entry point of every event id and call key. Scripts are loaded on
// demand into a cache that every holder of the machine shares.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "scene/script.hpp"

namespace km::scene {

// An entry point: the script `script` of slot `slot`, at its entry `entry`.
struct ScriptRef {
    u32 slot = 0;
    u32 script = 0;
    u32 entry = 0;

    friend bool operator==(const ScriptRef&, const ScriptRef&) = default;
};

// A reference packed into one word, as the directory stores them: slot in bits 24-27, script in
// bits 12-23, entry in bits 0-11.
ScriptRef unpack_script_ref(u32 word);

// A script with the place it was loaded from; shared read-only by everything that runs it.
struct LoadedScript {
    Script script;
    u32 slot = 0;
    u32 index = 0;  // the script's number within its slot
    u32 file = 0;   // the number of its file, "{:04}.sbin"
};

inline constexpr u32 script_slot_count = 4;

class ScriptMachine {
  public:
    // From a content folder: the event-script folder assets/arc/tmx_event.arc and the resource
    // map engine/script_resource_map.json. Fails with the file or JSON error's own text,
    // "resource map slot", or "no master directory script found".
    static Result<ScriptMachine> load(const std::filesystem::path& content);

    // From scripts held in memory: script i becomes slot 0's script i (file number i), and each
    // record (key, script, entry) enters the directory as slot 0's (script, entry). Fails with
    // "synthetic script" when a script does not parse.
    struct DirectoryRecord {
        u32 key = 0;
        u32 script = 0;
        u32 entry = 0;
    };
    static Result<ScriptMachine> synthetic(std::vector<Bytes> scripts,
                                           const std::vector<DirectoryRecord>& records);

    // The script that `ref` names, loaded once and cached. Fails with "invalid slot", "invalid
    // script reference slot/script {}/{}", a read error's text, "bad SBIN header" or "{:04}.sbin
    // entry {} is out of range". A failed load leaves the cache as it was; a script that loads
    // stays cached even when the entry is out of range.
    Result<std::shared_ptr<const LoadedScript>> script(ScriptRef ref) const;

    const std::map<u32, ScriptRef>& directory() const { return directory_; }
    const std::array<std::vector<u16>, script_slot_count>& slots() const { return slots_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    struct Cache {
        std::mutex lock;
        std::map<std::pair<u32, u32>, std::shared_ptr<const LoadedScript>> scripts;
    };

    ScriptMachine() : cache_(std::make_unique<Cache>()) {}

    std::array<std::vector<u16>, script_slot_count> slots_;
    std::filesystem::path folder_;  // empty for a synthetic machine
    std::map<u32, ScriptRef> directory_;
    std::unique_ptr<Cache> cache_;  // behind a pointer so that the machine can move
};

}  // namespace km::scene
