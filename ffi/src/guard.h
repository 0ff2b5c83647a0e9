#pragma once
// The boundary guard: no exception ever leaves an export. An unexpected failure inside a
// guarded body becomes {"error":"internal panic"} (the cover export: the empty pair), and
// the next call starts afresh.

#include <atomic>
#include <expected>
#include <string>
#include <utility>

#include "conventions.h"
#include "tomekeep_ffi.h"

namespace tomekeep_ffi {

// Called at the start of every guarded body with the export's name: calls the fault hook
// tests may set (guard_internal.h).
void fault_point(const char* export_name);

// The outcome of a text export's body: the ok value or the error message.
using Answer = std::expected<json, std::string>;

template <typename Body>
char* guarded_text(const char* name, Body&& body) noexcept {
    try {
        fault_point(name);
        Answer answer = std::forward<Body>(body)();
        return answer ? ok_json(*answer) : err_json(answer.error());
    } catch (...) {
        return err_json(kInternalPanic);
    }
}

// The row exports' body answers the finished envelope text: it is handed over as it is, never
// parsed or copied again.
using EnvelopeAnswer = std::expected<TextBuffer, std::string>;

template <typename Body>
char* guarded_envelope(const char* name, Body&& body) noexcept {
    try {
        fault_point(name);
        EnvelopeAnswer answer = std::forward<Body>(body)();
        return answer ? answer->release() : err_json(answer.error());
    } catch (...) {
        return err_json(kInternalPanic);
    }
}

template <typename Body>
TomekeepBytes guarded_bytes(const char* name, Body&& body) noexcept {
    try {
        fault_point(name);
        return std::forward<Body>(body)();
    } catch (...) {
        return TomekeepBytes{nullptr, 0};
    }
}

}  // namespace tomekeep_ffi
