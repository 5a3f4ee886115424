/*
 * Builds the script machine from a content folder. Each of the four slots is read from the
 * resource map, and the .sbin files are scanned in name order for the first master directory
 * script. That script's pair table becomes the directory of entry points. script() turns a
 * reference into a file number through its slot, then loads and parses the file under the cache
 * lock. synthetic fills the cache up front, so its machine never reads files.
 */
#include "scene/script_machine.hpp"

#include <algorithm>
#include <string>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km::scene {

namespace {

// A master directory script is the first script file (by name) longer than 51 bytes whose pair
// count exceeds this.
constexpr u32 directory_pair_threshold = 1000;

// The file numbers of one slot from the resource map; elements that are not non-negative
// integers read as 0, the others as their low 16 bits.
Result<std::vector<u16>> slot_entries(const Json& root, u32 slot) {
    const auto slots = root.find("slots");
    if (!root.is_object() || slots == root.end() || !slots->is_object())
        return fail_text("resource map slot");
    // Slots are keyed by their number as a decimal string, "0" to "3".
    const auto one = slots->find(std::to_string(slot));
    if (one == slots->end() || !one->is_object()) return fail_text("resource map slot");
    const auto entries = one->find("entries");
    if (entries == one->end() || !entries->is_array()) return fail_text("resource map slot");
    std::vector<u16> files;
    files.reserve(entries->size());
    for (const Json& element : *entries) {
        // Negative integers, floats and other kinds stay 0.
        u64 value = 0;
        if (element.is_number_unsigned())
            value = element.get<u64>();
        else if (element.is_number_integer() && element.get<i64>() >= 0)
            value = static_cast<u64>(element.get<i64>());
        // Only the low 16 bits are kept: 65537 gives 1.
        files.push_back(static_cast<u16>(value));
    }
    return files;
}

// The script files of the folder, sorted by name byte by byte.
Result<std::vector<std::filesystem::path>> script_files(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // Opening or advancing the folder's listing fails with the folder's name and the error text.
    if (error) return fail("{}: {}", folder.string(), error_text(error));
    std::vector<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return fail("{}: {}", folder.string(), error_text(error));
        if (it->path().extension() == ".sbin") files.push_back(it->path());
    }
    std::ranges::sort(files, [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

// The directory in the pair table of `bytes` when they are a master directory script. Records
// are read while one lies wholly inside the file.
bool read_directory(const Bytes& bytes, std::map<u32, ScriptRef>& directory) {
    // Fifty-two bytes or more hold both header words read below, at 44 and 48, so both reads
    // succeed.
    if (bytes.size() <= 51) return false;
    const u32 count = *be_u32(bytes, 48);
    if (count <= directory_pair_threshold) return false;
    const u64 table = *be_u32(bytes, 44);
    for (u64 i = 0; i < count; ++i) {
        const auto key = be_u32(bytes, table + 8 * i);
        const auto word = be_u32(bytes, table + 8 * i + 4);
        // Reading stops at the first record not wholly inside the file.
        if (!key || !word) break;
        directory.insert_or_assign(*key, unpack_script_ref(*word));
    }
    // True even when no record could be read, which stops the search and leaves the directory
    // empty for load to reject.
    return true;
}

}  // namespace

ScriptRef unpack_script_ref(u32 word) {
    // Example: 0x03123456 gives slot 3, script 0x123, entry 0x456.
    return {(word >> 24) & 0xFu, (word >> 12) & 0xFFFu, word & 0xFFFu};
}

Result<ScriptMachine> ScriptMachine::load(const std::filesystem::path& content) {
    ScriptMachine machine;
    machine.folder_ = content / "assets/arc/tmx_event.arc";
    const std::string map_text =
        KM_TRY(read_text_file(content / "engine/script_resource_map.json"));
    const Json root = KM_TRY(parse_json(map_text));
    // All four slots must be present, or load fails.
    for (u32 slot = 0; slot < script_slot_count; ++slot)
        machine.slots_[slot] = KM_TRY(slot_entries(root, slot));

    const auto files = KM_TRY(script_files(machine.folder_));
    for (const auto& file : files) {
        // A file that cannot be read fails the whole load, even before the directory is found.
        const Bytes bytes = KM_TRY(read_file(file));
        if (read_directory(bytes, machine.directory_)) break;
    }
    if (machine.directory_.empty()) return fail_text("no master directory script found");
    return machine;
}

Result<ScriptMachine> ScriptMachine::synthetic(std::vector<Bytes> scripts,
                                               const std::vector<DirectoryRecord>& records) {
    ScriptMachine machine;
    // Script i becomes both the script number and the file number of slot 0.
    for (u32 i = 0; i < scripts.size(); ++i) {
        auto script = parse_script(std::move(scripts[i]));
        if (!script) return fail_text("synthetic script");
        machine.cache_->scripts[{0, i}] =
            std::make_shared<const LoadedScript>(LoadedScript{std::move(*script), 0, i, i});
        machine.slots_[0].push_back(static_cast<u16>(i));
    }
    for (const auto& record : records)
        machine.directory_.insert_or_assign(record.key, ScriptRef{0, record.script, record.entry});
    return machine;
}

Result<std::shared_ptr<const LoadedScript>> ScriptMachine::script(ScriptRef ref) const {
    // The slot and script number are checked before the cache is touched.
    if (ref.slot >= script_slot_count) return fail_text("invalid slot");
    const auto& slot = slots_[ref.slot];
    if (ref.script >= slot.size())
        return fail("invalid script reference slot/script {}/{}", ref.slot, ref.script);
    const u16 file = slot[ref.script];
    std::shared_ptr<const LoadedScript> loaded;
    {
        // Held across the read, so that two runs never load the same script twice.
        const std::lock_guard hold(cache_->lock);
        const auto key = std::pair(ref.slot, ref.script);
        if (const auto cached = cache_->scripts.find(key); cached != cache_->scripts.end()) {
            loaded = cached->second;
        } else {
            // The file number is zero-padded to four digits: file 7 reads "0007.sbin".
            auto bytes = KM_TRY(read_file(folder_ / fmt::format("{:04}.sbin", file)));
            auto script = parse_script(std::move(bytes));
            if (!script) return fail_text("bad SBIN header");
            loaded = std::make_shared<const LoadedScript>(
                LoadedScript{std::move(*script), ref.slot, ref.script, file});
            cache_->scripts.emplace(key, loaded);
        }
    }
    // Checked after caching, so the script stays loaded when the entry is out of range.
    if (ref.entry >= loaded->script.entries.size())
        return fail("{:04}.sbin entry {} is out of range", file, ref.entry);
    return loaded;
}

}  // namespace km::scene
