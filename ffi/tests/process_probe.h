#pragma once
// Small looks at the test process itself, shared by the export tests.

#include <dirent.h>

#include <fstream>
#include <string>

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

}  // namespace ffi_test
