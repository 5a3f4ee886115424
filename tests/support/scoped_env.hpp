/*
 * Saves the variable's old value, then sets or removes the variable for the object's lifetime; the
 * destructor puts the old value back, or removes the variable if it had none. Copying is deleted,
 * so the restore runs once for each object.
 */
#pragma once
// An environment variable set (or removed) for one scope, restored afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace km::test {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before setenv or unsetenv run, because those calls can
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the caller's name string must outlive this object.
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace km::test
