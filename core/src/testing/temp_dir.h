#pragma once
// A private folder for one test, removed with everything in it when the object goes. Every
// test gets its own, so tests of one executable can run side by side under ctest -j.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tomekeep_testing {

class TempDir {
public:
    // A new folder "<prefix>-XXXXXX" in `parent` (the system's temporary folder by default).
    explicit TempDir(std::string_view prefix = "tomekeep-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        str_ = pattern;
        path_ = pattern;
    }
    ~TempDir() {
        // A test may have taken the owner's rights away to provoke an error; give them back so
        // that the folder can still be removed.
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // mkdtemp makes the folder private; a peer that serves it as another user (smbd) needs
    // to read and enter it.
    void let_others_read() const {
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }

    const std::filesystem::path& path() const { return path_; }
    const std::string& str() const { return str_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::string str_;
    std::filesystem::path path_;
};

}  // namespace tomekeep_testing
