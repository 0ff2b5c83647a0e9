#pragma once
// The record of one SMB download, and the lockable copy of it that a caller may share with
// the download so that it can still read how far the download got after giving up waiting.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tomekeep_core::smb {

// Every time is whole milliseconds of the monotonic clock.
struct SmbFetchDiag {
    std::uint64_t connect_ms = 0;    // obtaining the session (lock wait and log-in included)
    std::uint64_t read_ms = 0;       // reading, pauses between repeated reads included
    std::uint64_t bytes = 0;         // size delivered; 0 unless the download succeeded
    std::uint64_t chunks_done = 0;   // reads that returned data so far
    std::uint64_t chunks_total = 0;  // chunks of the whole file
    std::uint32_t evict_n = 0;       // idle sessions discarded by this download's checkout
    std::optional<bool> pooled;      // true: taken from the pool; false: newly connected;
                                     // absent: no session was obtained

    friend bool operator==(const SmbFetchDiag&, const SmbFetchDiag&) = default;
};

// An SmbFetchDiag behind a blocking mutex. The download writes each value as soon as it is
// known; the mutex is held only to copy fields. std::mutex cannot be poisoned, so a holder
// that fails half-way through an update marks the record broken instead, and every later
// update and snapshot leaves a broken record alone.
//
// The owner keeps it alive for as long as a download may still write to it (a caller that
// abandons a download running on another thread should hold it in a shared_ptr).
class SharedFetchDiag {
public:
    // Called after each applied update with a copy of the record, outside the lock.
    // Set it before handing the record to a download.
    std::function<void(const SmbFetchDiag&)> on_update;

    // Applies `update(SmbFetchDiag&)` under the lock unless the record is broken.
    template <class F>
    void update(F&& update) {
        SmbFetchDiag copy;
        {
            std::lock_guard lock(mutex_);
            if (broken_) return;
            try {
                update(value_);
            } catch (...) {
                broken_ = true;
                throw;
            }
            copy = value_;
        }
        if (on_update) on_update(copy);
    }

    // A copy of the record; nullopt when it is broken.
    std::optional<SmbFetchDiag> snapshot() const {
        std::lock_guard lock(mutex_);
        if (broken_) return std::nullopt;
        return value_;
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    mutable std::mutex mutex_;
    SmbFetchDiag value_;
    bool broken_ = false;
};

// Applies `update` to the shared record when one is given (and not broken).
template <class F>
void note(SharedFetchDiag* shared, F&& update) {
    if (shared != nullptr) shared->update(std::forward<F>(update));
}

// Copies chunks_done and chunks_total from the shared record into `out` (nothing else);
// leaves `out` alone without a record or with a broken one.
void snapshot_chunks(const SharedFetchDiag* shared, SmbFetchDiag& out);

}  // namespace tomekeep_core::smb
