#pragma once
// libsmbclient 4.17 keeps process-global state and is not safe to enter from two threads at
// once, even with one context per thread (it aborts with "talloc: access after free"), and
// Debian's build does not export smbc_thread_posix. So every libsmbclient call, context
// creation and freeing included, is made while holding this one lock, for that call only:
// never across a pause, never together with the pool lock or a diagnostics record's mutex.
//
// The library also writes to sockets the server may already have closed (freeing a session
// after a failure sends a log-off), which raises SIGPIPE and by default ends the whole
// process. The lock therefore also keeps SIGPIPE away from the calling thread while held, so
// the write fails with EPIPE instead, on whatever thread the caller runs and without touching
// the process's own handling of the signal.
//
// Ending the process runs the library's own clean-up, and a thread still inside the library
// then (a load that timed out goes on alone) meets freed state and aborts the process. So the
// end of the process first waits, at most kLibraryExitWait, for the call in progress; from
// then on, any other thread that asks for the lock waits until the process is gone. When the
// call does not end in time (a server that went silent), the process ends at once with its
// exit status, skipping the clean-up that would pull the state from under that call.

#include <chrono>
#include <mutex>
#include <utility>

#include <signal.h>

namespace tomekeep_core::smb {

// While alive, SIGPIPE is blocked in this thread; on leaving, a SIGPIPE that became pending
// meanwhile is consumed (one that was pending before is left alone), the thread's earlier
// mask is restored and errno is kept as the guarded call left it.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t earlier_mask_;
    bool pending_before_ = false;
};

inline constexpr std::chrono::seconds kLibraryExitWait{2};

// The library lock plus the SIGPIPE guard, released in the reverse order.
class LibraryLock {
public:
    explicit LibraryLock(std::unique_lock<std::mutex> held) : lock_(std::move(held)) {}

private:
    std::unique_lock<std::mutex> lock_;
    SigpipeGuard no_sigpipe_;
};

LibraryLock lock_library();

}  // namespace tomekeep_core::smb
