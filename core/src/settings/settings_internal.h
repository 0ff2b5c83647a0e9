#pragma once
// The data folder's rules on an environment of the caller's choosing: the tests give it
// variables and a home folder of their own instead of the process's.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace tomekeep_core::settings {

// What base_dir() reads from the process.
struct Environment {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::function<std::optional<std::string>()> passwd_home;  // the user database's home
};
Environment process_environment();
std::filesystem::path base_dir(const Environment& env);
std::filesystem::path covers_dir(const Environment& env);

}  // namespace tomekeep_core::settings
