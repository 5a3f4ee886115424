#include "platform/spawn.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace km {

namespace fs = std::filesystem;

namespace {

// Collects the child's exit on a thread of its own, so the caller need not wait.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends; it still runs.
    }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

}  // namespace

std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

Status start_program(const std::string& program, std::span<const std::string> arguments,
                     const std::optional<std::vector<std::string>>& environment) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(arguments.size() + 1);
    argv_texts.push_back(program);
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argv_texts);

    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    char** env = environ;
    if (environment) {
        env_texts = *environment;
        envp = pointers(env_texts);
        env = envp.data();
    }

    // The program gets the standard handles and nothing else of ours (files, sockets, pipes).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int error = program.find('/') == std::string::npos
                          ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env)
                          : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail("{}: {}", program, std::strerror(error));
    reap_later(pid);
    return {};
}

Status open_path(const fs::path& path) {
    // A relative path that begins with '-' would be taken for an option.
    const std::string argument =
        path.string().starts_with('-') ? "./" + path.string() : path.string();
    return start_program("xdg-open", std::span(&argument, 1));
}

std::vector<std::string> environment_without(std::span<const std::string> drop) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::ranges::find(drop, name) != drop.end()) continue;
        entries.emplace_back(text);
    }
    return entries;
}

}  // namespace km
