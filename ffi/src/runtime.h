#pragma once
// The core's runtime: four worker threads named "tomekeep-ffi" that run the core's timers
// and short tasks, built by the first export that waits for file or network work and kept
// for the life of the process. Blocking library calls (libsmbclient cannot be interrupted)
// never run on the workers: each bounded job gets its own I/O thread, and the caller waits
// for it with a deadline that a worker enforces. A job that is abandoned at its deadline
// keeps running until its blocking call returns; it sees its stop flag set and must then
// write nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace tomekeep_ffi {

using Clock = std::chrono::steady_clock;

// Requested once a job's caller has stopped waiting for it.
using StopToken = std::stop_token;

class Runtime {
public:
    static constexpr int kWorkers = 4;

    // Runs `task` on a worker at `when` (at once when it lies in the past).
    void at(Clock::time_point when, std::function<void()> task);
    void spawn(std::function<void()> task) { at(Clock::time_point::min(), std::move(task)); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    friend Runtime& runtime();
    Runtime();
    ~Runtime();  // only when the constructor fails; the built runtime is never destroyed
    void work();

    struct Timer {
        Clock::time_point when;
        std::uint64_t seq;
        std::function<void()> task;
        bool operator>(const Timer& o) const {
            return when != o.when ? when > o.when : seq > o.seq;
        }
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process-wide runtime, built on first use. Concurrent first callers build it once; a
// failed build throws to the caller that asked, stores nothing, and the next caller tries
// again.
Runtime& runtime();

// True once some caller has built the runtime.
bool runtime_built();

namespace job_internals {

template <typename T>
struct JobState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    bool expired = false;
    std::stop_source stop;
};

void start_io_thread(std::function<void()> body);

}  // namespace job_internals

// Runs `job(stop)` on its own I/O thread and waits for its answer, at most `limit` from now
// when a limit is given. Gives nothing when the limit passed first: the stop flag is then
// set and the job's eventual answer is dropped. An exception thrown by the job is rethrown
// here. Everything the job uses must be owned by the job itself (captured by value or by
// shared_ptr): it may outlive the caller.
template <typename T>
std::optional<T> run_bounded(std::function<T(std::stop_token)> job,
                             std::optional<Clock::duration> limit) {
    Runtime& rt = runtime();
    auto state = std::make_shared<job_internals::JobState<T>>();
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    job_internals::start_io_thread([state, job = std::move(job)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(job(state->stop.get_token()));
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        if (state->expired) return;  // nobody waits for it any more
        state->value = std::move(value);
        state->error = error;
        state->finished = true;
        state->cv.notify_all();
    });
    if (limit) {
        std::weak_ptr<job_internals::JobState<T>> weak = state;
        rt.at(deadline, [weak] {
            const auto s = weak.lock();
            if (!s) return;
            std::lock_guard lock(s->mutex);
            if (s->finished) return;
            s->expired = true;
            s->stop.request_stop();
            s->cv.notify_all();
        });
    }
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->finished || state->expired; });
    if (!state->finished) return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    return std::move(state->value);
}

}  // namespace tomekeep_ffi
