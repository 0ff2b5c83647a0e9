/*
 * Keeps one process-wide map from key to shared bytes and their store time, guarded by one mutex.
 * Lookups return the stored pointer while the entry is fresh. Stores insert a prebuilt node after
 * pulling out every stale or same-key entry. A test can swap the clock, which is read through a
 * shared pointer copied under the lock.
 */
#include "byte_cache.h"
#include "byte_cache_internal.h"

#include <map>
#include <mutex>

namespace tomekeep_ffi {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct Entry {
    SharedBytes bytes;
    TimePoint stored;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::shared_ptr<const std::function<TimePoint()>> clock;
};

Cache& cache() {
    static auto* c = new Cache;  // never destroyed: see runtime.cpp
    return *c;
}

TimePoint now() {
    Cache& c = cache();
    std::shared_ptr<const std::function<TimePoint()>> clock;
    {
        std::lock_guard lock(c.mutex);
        clock = c.clock;
    }
    // The clock runs outside the lock. A clock replaced meanwhile stays alive through the copied
    // pointer.
    return clock ? (*clock)() : std::chrono::steady_clock::now();
}

bool is_hit(TimePoint stored, TimePoint at) {
    // Whole seconds, truncated: an entry aged 59.9 s still hits, and one aged 60 s does not.
    return std::chrono::duration_cast<std::chrono::seconds>(at - stored).count() <=
           kCacheHitMaxAgeSecs;
}

}  // namespace

SharedBytes cache_lookup(const std::string& key) {
    const TimePoint at = now();
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto it = c.entries.find(key);
    if (it == c.entries.end() || !is_hit(it->second.stored, at)) return nullptr;
    return it->second.bytes;
}

void cache_store(const std::string& key, SharedBytes bytes) {
    const TimePoint at = now();
    // The node is allocated before the lock is taken; inside, nodes are only relinked.
    std::map<std::string, Entry> incoming;
    incoming.emplace(key, Entry{std::move(bytes), at});
    auto node = incoming.extract(incoming.begin());
    std::map<std::string, Entry> dropped;
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        // next is taken before extract, which invalidates the extracted iterator.
        for (auto it = c.entries.begin(); it != c.entries.end();) {
            const auto next = std::next(it);
            if (it->first == key || !is_hit(it->second.stored, at))
                dropped.insert(c.entries.extract(it));
            it = next;
        }
        c.entries.insert(std::move(node));
    }
    // `dropped` (with the bytes it may be the last owner of) is released after the lock.
}

void set_cache_clock(std::function<TimePoint()> clock) {
    std::shared_ptr<const std::function<TimePoint()>> next;
    if (clock) next = std::make_shared<const std::function<TimePoint()>>(std::move(clock));
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.clock.swap(next);
}

}  // namespace tomekeep_ffi
