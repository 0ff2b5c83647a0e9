#pragma once
// This process's own memory as /proc shows it, for the tests and the benchmarks (the front
// end's tests have their own in app/src/testing/peakmemory.h).

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tomekeep_testing {

// A "kB" field of /proc/self/status ("VmRSS", "VmHWM"), in KiB, or -1.
inline long self_status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// The peak resident size of this process so far, in KiB, or -1. VmHWM belongs to this
// image's memory map; getrusage's maximum would carry over the high-water mark of the process
// that forked it, which Linux keeps across exec.
inline long peak_rss_kib() { return self_status_kib("VmHWM"); }

}  // namespace tomekeep_testing
