#include "diag_slot.h"

#include <memory>
#include <mutex>

namespace tomekeep_ffi {

namespace {

using Value = std::shared_ptr<const nlohmann::json>;

struct Slot {
    std::mutex mutex;
    Value value;
};

Slot& slot() {
    static auto* s = new Slot;  // never destroyed: see runtime.cpp
    return *s;
}

Value load() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.value;
}

}  // namespace

void stash_diag(nlohmann::json value) {
    Value next = std::make_shared<const nlohmann::json>(std::move(value));
    Slot& s = slot();
    {
        std::lock_guard lock(s.mutex);
        s.value.swap(next);
    }
    // The previous record is released here, outside the lock.
}

void patch_query_ms(std::uint64_t ms) {
    for (;;) {
        Value seen = load();
        if (!seen || !seen->is_object()) return;
        auto patched = std::make_shared<nlohmann::json>(*seen);
        (*patched)["query_ms"] = ms;
        Value next = std::move(patched);
        Slot& s = slot();
        {
            std::lock_guard lock(s.mutex);
            // Another thread stashed or patched meanwhile: patch what is there now.
            if (s.value != seen) continue;
            s.value.swap(next);
        }
        return;
    }
}

nlohmann::json last_diag_value() {
    const Value v = load();
    return v ? *v : nlohmann::json::object();
}

}  // namespace tomekeep_ffi
