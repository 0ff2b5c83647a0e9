// The exported functions. Each reads its text arguments first, then parses them, then does
// its work; all of it runs inside the guard, so nothing thrown ever crosses the boundary.

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tomekeep_ffi.h"

#include "conventions.h"
#include "diag_slot.h"
#include "guard.h"
#include "library_queries.h"

#define TOMEKEEP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tomekeep_ffi;

namespace {

// guarded_text for the row exports, whose body answers the finished envelope text: it is
// handed over as it is, never parsed or copied again.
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

}  // namespace

TOMEKEEP_EXPORT char* tomekeep_version(void) noexcept {
    return to_c_string(R"({"ok":{"version":"0.1.0"}})");
}

TOMEKEEP_EXPORT char* tomekeep_last_diag(void) noexcept {
    return guarded_text("tomekeep_last_diag", []() -> Answer { return last_diag_value(); });
}

TOMEKEEP_EXPORT void tomekeep_string_free(char* envelope) noexcept {
    if (envelope == nullptr) return;
    envelope[0] = '\0';
    std::free(envelope);
}

TOMEKEEP_EXPORT void tomekeep_bytes_free(const uint8_t* data, size_t len) noexcept {
    if (data == nullptr || len == 0) return;
    std::free(const_cast<uint8_t*>(data));
}

TOMEKEEP_EXPORT char* tomekeep_browse(const char* cfg, const char* what, bool desc,
                                      bool alt_order) noexcept {
    return guarded_envelope("tomekeep_browse", [&]() -> EnvelopeAnswer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        auto what_text = c_str(what);
        if (!what_text) return std::unexpected(what_text.error());
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        return browse(*cfg_json, *what_text, desc, alt_order);
    });
}

TOMEKEEP_EXPORT char* tomekeep_fetch_books(const char* cfg, const char* filter, bool desc,
                                           bool by_author, bool by_date) noexcept {
    return guarded_envelope("tomekeep_fetch_books", [&]() -> EnvelopeAnswer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        // A missing filter means all books.
        std::string filter_text = filter == nullptr ? std::string() : *c_str(filter);
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        return fetch_books(*cfg_json, filter_text, desc, by_author, by_date);
    });
}

TOMEKEEP_EXPORT char* tomekeep_search(const char* cfg, const char* params) noexcept {
    return guarded_envelope("tomekeep_search", [&]() -> EnvelopeAnswer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        auto params_text = c_str(params);
        if (!params_text) return std::unexpected(params_text.error());
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        auto params_json = parse_json(*params_text, "bad params json: ");
        if (!params_json) return std::unexpected(params_json.error());
        return search(*cfg_json, *params_json);
    });
}

TOMEKEEP_EXPORT char* tomekeep_detail(const char* cfg, int64_t book_id) noexcept {
    return guarded_envelope("tomekeep_detail", [&]() -> EnvelopeAnswer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        return detail(*cfg_json, book_id);
    });
}

TOMEKEEP_EXPORT char* tomekeep_open_count(const char* cfg) noexcept {
    return guarded_text("tomekeep_open_count", [&]() -> Answer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        return open_count(*cfg_json);
    });
}

TOMEKEEP_EXPORT TomekeepBytes tomekeep_cover(const char* cfg, const char* book_path,
                                             uint32_t max_w, uint32_t max_h) noexcept {
    return guarded_bytes("tomekeep_cover", [&]() -> TomekeepBytes {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return {nullptr, 0};
        auto path_text = c_str(book_path);
        if (!path_text) return {nullptr, 0};
        auto cfg_json = parse_json(*cfg_text, "");
        if (!cfg_json) return {nullptr, 0};
        std::optional<Bytes> bytes = cover(*cfg_json, *path_text, max_w, max_h);
        if (!bytes || bytes->empty()) return {nullptr, 0};
        auto* data = static_cast<uint8_t*>(std::malloc(bytes->size()));
        if (data == nullptr) return {nullptr, 0};
        std::memcpy(data, bytes->data(), bytes->size());
        return {data, bytes->size()};
    });
}

TOMEKEEP_EXPORT char* tomekeep_metadata_stale(const char* cfg) noexcept {
    return guarded_text("tomekeep_metadata_stale", [&]() -> Answer {
        auto cfg_text = c_str(cfg);
        if (!cfg_text) return std::unexpected(cfg_text.error());
        auto cfg_json = parse_json(*cfg_text, "bad config json: ");
        if (!cfg_json) return std::unexpected(cfg_json.error());
        return metadata_stale(*cfg_json);
    });
}
