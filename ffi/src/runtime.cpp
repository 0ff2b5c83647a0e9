#include "runtime.h"
#include "runtime_internal.h"

#include <pthread.h>

#include <stdexcept>

namespace tomekeep_ffi {

namespace {

// Process-wide items live for the whole process: an I/O thread may still use them while
// the process exits, so none of them has a destructor that runs at exit.
std::mutex& build_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<int> g_failing_builds{0};

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Runtime::Runtime() {
    if (g_failing_builds.load() > 0) {
        g_failing_builds.fetch_sub(1);
        throw std::runtime_error("runtime build failed (test hook)");
    }
    try {
        threads_.reserve(kWorkers);
        for (int i = 0; i < kWorkers; ++i) {
            threads_.emplace_back([this] { work(); });
            // Named from here, so the name is in place before anyone gets the runtime.
            pthread_setname_np(threads_.back().native_handle(), "tomekeep-ffi");
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

Runtime::~Runtime() = default;

void Runtime::at(Clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        timers_.push(Timer{when, seq_++, std::move(task)});
    }
    wake_.notify_one();
}

void Runtime::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (timers_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto when = timers_.top().when;
        if (when > Clock::now()) {
            wake_.wait_until(lock, when);
            continue;
        }
        auto task = std::move(const_cast<Timer&>(timers_.top()).task);
        timers_.pop();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the worker carries on.
        }
        lock.lock();
    }
}

Runtime& runtime() {
    if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
    std::lock_guard lock(build_mutex());
    if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
    auto* rt = new Runtime();
    g_runtime.store(rt, std::memory_order_release);
    return *rt;
}

bool runtime_built() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

void fail_next_runtime_builds(int n) { g_failing_builds.store(n); }

namespace job_internals {

void start_io_thread(std::function<void()> body) {
    std::thread([body = std::move(body)] {
        name_this_thread("tomekeep-io");
        // No SIGPIPE handling here: the SMB layer keeps the signal away from whichever
        // thread enters libsmbclient.
        body();
    }).detach();
}

}  // namespace job_internals

}  // namespace tomekeep_ffi
