#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomekeep_bench {

// What one child process did: its exit status, everything it wrote, and how long it took from
// the fork to its reaping.
struct ProcessResult {
    bool started = false;
    int exit_code = -1;  // -1 when it did not start or ended by a signal
    std::string out;
    std::string err;
    double wall_ms = 0;
};

// Runs argv[0] (looked up in PATH) with no shell in between, so no argument is ever read as
// shell text. Standard output is read into memory, as a caller of a tool would. `input`
// (a few KiB at most) is its standard input; without it, /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string* input = nullptr);

// The full path of a program in PATH, or nothing.
std::optional<std::string> find_program(std::string_view name);

}  // namespace tomekeep_bench
