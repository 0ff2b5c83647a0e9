#pragma once
// The libraries that Calibre itself wrote (real books, covers and a schema to compare with),
// kept beside the checkout in ../shared/fixtures rather than in the repository: about a
// megabyte, and shared by every checkout of the machine. A test that reads one skips without
// it, and says which file is missing and why.

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace tomekeep_testing {

// A file or folder of the shared fixtures (TOMEKEEP_SHARED_FIXTURES comes from the build).
inline std::filesystem::path shared_fixture(std::string_view name) {
    return (std::filesystem::path(TOMEKEEP_SHARED_FIXTURES) / name).lexically_normal();
}

// Skips the calling test when a shared fixture is not there. A macro because GTEST_SKIP()
// returns from the function it stands in.
#define TOMEKEEP_SKIP_WITHOUT_SHARED_FIXTURE(path)                                          \
    if (!std::filesystem::exists(path))                                                     \
    GTEST_SKIP() << "the shared fixture " << (path) << " is missing: the Calibre-made "     \
                 << "libraries live beside the checkout in ../shared/fixtures, not in the " \
                 << "repository"

}  // namespace tomekeep_testing
