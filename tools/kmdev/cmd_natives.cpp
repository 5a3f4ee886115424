// The directory of native routines: what stands at a guest address, the static hook list, and any
// handler entry that resolves to no native (none: the tables refuse such a row when compiled).

#include <limits>
#include <vector>

#include "kmdev.hpp"
#include "natives/lookup.hpp"

namespace {

int run_natives(const kmdev::Args& args);

const kmdev::Command natives_command{"natives", "lookup ADDRESS | hooks | placeholders",
                                     run_natives};

// A value outside the three named classes gives an empty string.
std::string_view class_text(km::ResultClass result_class) {
    switch (result_class) {
        case km::ResultClass::Value:
            return "value";
        case km::ResultClass::None:
            return "none";
        case km::ResultClass::Address:
            return "address";
    }
    return "";
}

int run_lookup(const std::string& text) {
    std::uint64_t address = 0;
    // Any number parse_number accepts is allowed, as long as it fits in 32 bits. Larger values are
    // refused before any lookup.
    if (!kmdev::parse_number(text, address) || address > std::numeric_limits<std::uint32_t>::max())
        return kmdev::fail(fmt::format("not a guest address: {}", text));
    const km::NativeEntry entry = km::lookup_native(static_cast<std::uint32_t>(address));
    const bool none = entry.kind == km::NativeEntry::Kind::None;
    // The kind is printed as its number, not its name.
    fmt::print("kind={}\n", static_cast<std::uint32_t>(entry.kind));
    // The group line appears only for labelled entries.
    if (entry.kind == km::NativeEntry::Kind::Labelled) fmt::print("group={}\n", entry.group);
    fmt::print("name={}\n", entry.name);
    // An entry of kind None prints "class=" with nothing after it.
    fmt::print("class={}\n", none ? "" : class_text(entry.result_class));
    return 0;
}

void print_addresses(std::span<const std::uint32_t> addresses) {
    // The width of 10 includes the "0x", so each address has 8 hex digits, e.g. 0x02000800.
    for (const std::uint32_t address : addresses) fmt::print("{:#010x}\n", address);
}

// Each subcommand needs an exact argument count; any other shape prints usage.
int run_natives(const kmdev::Args& args) {
    if (args.size() == 2 && args[0] == "lookup") return run_lookup(args[1]);
    if (args.size() == 1 && args[0] == "hooks") {
        print_addresses(km::static_hook_addresses());
        return 0;
    }
    if (args.size() == 1 && args[0] == "placeholders") {
        std::vector<std::uint32_t> missing;
        // A row counts only when its kind is Handler and its handler is empty. SDK rows are listed
        // before game rows, and overlay natives come last.
        for (const auto rows : {km::sdk_native_rows(), km::game_native_rows()})
            for (const km::NativeRow& row : rows)
                if (row.entry.kind == km::NativeEntry::Kind::Handler && !row.entry.handler)
                    missing.push_back(row.address);
        for (const auto& native : km::overlay_natives())
            if (!native.handler) missing.push_back(native.address);
        print_addresses(missing);
        return 0;
    }
    return kmdev::usage(natives_command);
}

const kmdev::Register registered_natives{natives_command};

}  // namespace
