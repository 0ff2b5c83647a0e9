/*
 * Works out the core data folder from an Environment of environment-variable and user-database
 * lookups. When there is no absolute XDG_DATA_HOME it falls back to a home folder. Each call
 * recreates the folder and its missing parents with mkdir mode 0700, and mkdir failures are
 * ignored. The public overloads without arguments use the real process environment.
 */
#include "settings/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "settings/settings_internal.h"

namespace tomekeep_core::settings {
namespace {

constexpr const char* kAppFolder = "tomekeep";

// An empty HOME counts as unset, so the user-database home is tried next.
std::optional<std::string> home_folder(const Environment& env) {
    if (auto home = env.getenv("HOME"); home && !home->empty()) return home;
    if (auto home = env.passwd_home(); home && !home->empty()) return home;
    return std::nullopt;
}

}  // namespace

// A path is rebuilt one component at a time and each prefix is created. For an absolute path the
// first part "/" already exists and gives EEXIST. An existing folder keeps its mode; any other
// error ends the walk early.
void ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

Environment process_environment() {
    return Environment{
        [](const char* name) -> std::optional<std::string> {
            if (const char* value = std::getenv(name)) return std::string(value);
            return std::nullopt;
        },
        []() -> std::optional<std::string> {
            // sysconf may give -1 when there is no suggested size, and the 16384-byte buffer is
            // then used.
            long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
            struct passwd entry {};
            struct passwd* found = nullptr;
            int rc = 0;
            // A long user entry needs a bigger buffer than the system suggests.
            while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
                       ERANGE &&
                   buffer.size() < (1u << 20)) {
                // Doubling stops once the buffer reaches 1 MiB (1 << 20), so ERANGE cannot grow it
                // without bound.
                buffer.resize(buffer.size() * 2);
            }
            if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
            return std::string(found->pw_dir);
        },
    };
}

std::filesystem::path base_dir(const Environment& env) {
    std::filesystem::path dir;
    // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls through to the home
    // folder.
    if (auto xdg = env.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        dir = std::filesystem::path(*xdg) / kAppFolder;
    } else if (auto home = home_folder(env)) {
        dir = std::filesystem::path(*home) / ".local" / "share" / kAppFolder;
    } else {
        // "." is returned without creating anything, so files land in the working folder.
        return ".";
    }
    ensure_private_dir(dir);
    return dir;
}

std::filesystem::path base_dir() { return base_dir(process_environment()); }

// base_dir() first creates the data folder itself, so only "covers" is left to make here. Without
// a home folder the result is "./covers".
std::filesystem::path covers_dir(const Environment& env) {
    std::filesystem::path dir = base_dir(env) / "covers";
    ensure_private_dir(dir);
    return dir;
}

std::filesystem::path covers_dir() { return covers_dir(process_environment()); }

}  // namespace tomekeep_core::settings
