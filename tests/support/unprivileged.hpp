#pragma once
// Runs a piece of a test as a user without privileges, so that permissions are checked as
// they are for a player: the test machines run the tests as root, whom no permission stops.

#include <functional>
#include <string>

namespace km::test {

// The uid and gid `run_unprivileged` uses (the system's "nobody").
inline constexpr unsigned unprivileged_id = 65534;

// Runs `body` and returns its text. As root it runs in a child process that has given up its
// privileges for those of `unprivileged_id`; otherwise it runs here. Files the body should be
// able to change must be open to that user.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace km::test
