/*
 * Finds executables and runs a child program, capturing what it writes. find_program checks a name
 * that holds a slash as it stands; otherwise it tries each PATH entry, or /usr/bin:/bin when PATH
 * is unset. run_process forks and execs argv with execvp, with stdout and stderr on pipes and
 * stdin fed from a pipe or /dev/null. It then drains both pipes with poll until each reaches end
 * of file, reaps the child and times the whole run.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tomekeep_bench {

std::optional<std::string> find_program(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        // An empty entry at the front of what remains, as in ":/bin" or "a::b", stands for the
        // current directory.
        const std::string_view dir = colon == 0 ? std::string_view(".") : rest.substr(0, colon);
        std::string candidate;
        candidate.append(dir).append("/").append(name);
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string* input) {
    ProcessResult r;
    if (argv.empty()) return r;
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    // When a later pipe fails, the pipes already made are closed before the empty, not-started
    // result is returned.
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || (input && pipe2(in_pipe, O_CLOEXEC) != 0)) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return r;
    }
    std::vector<char*> args;
    // execvp takes non-const char pointers; argv's strings live on in the child's copy of memory
    // until the exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends carry O_CLOEXEC and close at exec, but dup2 gives descriptors 1 and 2
        // copies that stay open.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (input) {
            dup2(in_pipe[0], 0);
        } else {
            const int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
        }
        execvp(args[0], args.data());
        // Ends the child at once when exec fails; status 127 is read back below as "did not
        // start".
        _exit(127);
    }
    // The parent's write ends must close, or read never sees end of file and the poll loop never
    // ends.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (input) {
        close(in_pipe[0]);
        // Small enough for the pipe's buffer: written whole before any output is read.
        if (pid > 0) {
            size_t done = 0;
            while (done < input->size()) {
                const ssize_t n = write(in_pipe[1], input->data() + done, input->size() - done);
                if (n <= 0 && errno != EINTR) break;
                if (n > 0) done += static_cast<size_t>(n);
            }
        }
        // Closing the write end gives the child end of file on its stdin.
        close(in_pipe[1]);
    }
    // When fork fails, the result stays not started with exit_code -1.
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    r.started = true;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    // One 64 KiB buffer per thread, reused by every call on that thread.
    static thread_local std::string buf(1 << 16, '\0');
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is taken too, so a closed pipe is read, returns 0 and is dropped; poll skips
            // entries whose fd is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                sinks[i]->append(buf.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A program that cannot be found makes the child exit 127 with no output, so this reports it
    // as not started; a program that itself exits 127 silently reads the same way.
    if (r.exit_code == 127 && r.out.empty() && r.err.empty()) r.started = false;
    return r;
}

}  // namespace tomekeep_bench
