#pragma once
// Small looks at the test process itself, shared by the export tests, and a child process
// for checks that could hang or exhaust memory on a fault.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "testing/process_memory.h"

namespace ffi_test {

// How many of this process's threads carry the name (as /proc shows it).
inline int threads_named(const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    closedir(dir);
    return n;
}

using tomekeep_testing::peak_rss_kib;

// Runs `body` as the whole of a death test's child (gtest starts this binary afresh for it,
// so no thread of ours is copied mid-work), under an alarm of `seconds`; the child exits 0
// only when `body` held. Its address space is bounded too (except under ASan, which reserves
// far more), so a read that never ends fails instead of taking the machine's memory.
[[noreturn]] inline void bounded_child(unsigned seconds, const std::function<bool()>& body) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit limit{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    ::alarm(seconds);
    bool ok = false;
    try {
        ok = body();
    } catch (...) {
    }
    std::_Exit(ok ? 0 : 1);
}

}  // namespace ffi_test

#define EXPECT_ENDS_HOLDING(seconds, body) \
    EXPECT_EXIT(::ffi_test::bounded_child(seconds, body), ::testing::ExitedWithCode(0), "")
