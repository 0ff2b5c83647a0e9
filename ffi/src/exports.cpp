// The exported functions. Each reads its arguments (read_arguments), then does its work;
// all of it runs inside the guard, so nothing thrown ever crosses the boundary.

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tomekeep_ffi.h"
#include "tomekeep_version.h"

#include "conventions.h"
#include "covers_and_staleness.h"
#include "diag_slot.h"
#include "guard.h"
#include "library_queries.h"

// C linkage and default visibility, so each export keeps its plain name in the library's symbol
// table.
#define TOMEKEEP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tomekeep_ffi;

TOMEKEEP_EXPORT char* tomekeep_version(void) noexcept {
    // The envelope is joined from adjacent literals at compile time, so TOMEKEEP_VERSION must be a
    // string literal; it is inserted without JSON escaping.
    return to_c_string(R"({"ok":{"version":")" TOMEKEEP_VERSION R"("}})");
}

TOMEKEEP_EXPORT char* tomekeep_last_diag(void) noexcept {
    // With nothing stashed this answers {"ok":{}}.
    return guarded_text("tomekeep_last_diag", []() -> Answer { return last_diag_value(); });
}

TOMEKEEP_EXPORT void tomekeep_string_free(char* envelope) noexcept {
    if (envelope == nullptr) return;
    // A NULL pointer is ignored; otherwise the first byte is cleared before the block goes back to
    // free().
    envelope[0] = '\0';
    std::free(envelope);
}

TOMEKEEP_EXPORT void tomekeep_bytes_free(const uint8_t* data, size_t len) noexcept {
    // The cover export never hands out a non-null pointer with length 0, so skipping that case
    // frees nothing it allocated.
    if (data == nullptr || len == 0) return;
    std::free(const_cast<uint8_t*>(data));
}

TOMEKEEP_EXPORT char* tomekeep_browse(const char* cfg, const char* what, bool desc,
                                      bool alt_order) noexcept {
    return guarded_envelope("tomekeep_browse", [&]() -> EnvelopeAnswer {
        // A NULL `what` is reported before a malformed configuration is.
        auto args = read_arguments(cfg, what);
        if (!args) return std::unexpected(args.error());
        return browse(args->cfg, args->texts[0], desc, alt_order);
    });
}

TOMEKEEP_EXPORT char* tomekeep_fetch_books(const char* cfg, const char* filter, bool desc,
                                           bool by_author, bool by_date) noexcept {
    return guarded_envelope("tomekeep_fetch_books", [&]() -> EnvelopeAnswer {
        auto args = read_arguments(cfg);
        if (!args) return std::unexpected(args.error());
        // A missing filter means all books.
        const std::string filter_text = filter == nullptr ? std::string() : *c_str(filter);
        return fetch_books(args->cfg, filter_text, desc, by_author, by_date);
    });
}

TOMEKEEP_EXPORT char* tomekeep_search(const char* cfg, const char* params) noexcept {
    return guarded_envelope("tomekeep_search", [&]() -> EnvelopeAnswer {
        auto args = read_arguments(cfg, params);
        if (!args) return std::unexpected(args.error());
        // Its own prefix, so the error names which argument was malformed.
        auto params_json = parse_json(args->texts[0], "bad params json: ");
        if (!params_json) return std::unexpected(params_json.error());
        return search(args->cfg, *params_json);
    });
}

TOMEKEEP_EXPORT char* tomekeep_detail(const char* cfg, int64_t book_id) noexcept {
    return guarded_envelope("tomekeep_detail", [&]() -> EnvelopeAnswer {
        auto args = read_arguments(cfg);
        if (!args) return std::unexpected(args.error());
        // The id is passed on as given; this export does not check it.
        return detail(args->cfg, book_id);
    });
}

TOMEKEEP_EXPORT char* tomekeep_open_count(const char* cfg) noexcept {
    return guarded_text("tomekeep_open_count", [&]() -> Answer {
        auto args = read_arguments(cfg);
        if (!args) return std::unexpected(args.error());
        return open_count(args->cfg);
    });
}

TOMEKEEP_EXPORT TomekeepBytes tomekeep_cover(const char* cfg, const char* book_path, uint32_t max_w,
                                             uint32_t max_h) noexcept {
    return guarded_bytes("tomekeep_cover", [&]() -> TomekeepBytes {
        auto args = read_arguments(cfg, book_path);
        // Every failure, a NULL argument included, gives the empty pair: this export carries no
        // error text.
        if (!args) return {nullptr, 0};
        std::optional<Bytes> bytes = cover(args->cfg, args->texts[0], max_w, max_h);
        // Empty bytes also give the empty pair, so the caller never receives a zero-length block
        // to free.
        if (!bytes || bytes->empty()) return {nullptr, 0};
        // malloc pairs with tomekeep_bytes_free's free(); a failed allocation gives the empty
        // pair.
        auto* data = static_cast<uint8_t*>(std::malloc(bytes->size()));
        if (data == nullptr) return {nullptr, 0};
        std::memcpy(data, bytes->data(), bytes->size());
        return {data, bytes->size()};
    });
}

TOMEKEEP_EXPORT char* tomekeep_metadata_stale(const char* cfg) noexcept {
    return guarded_text("tomekeep_metadata_stale", [&]() -> Answer {
        auto args = read_arguments(cfg);
        if (!args) return std::unexpected(args.error());
        // This wait has no time limit, unlike the cover's.
        return metadata_stale(args->cfg);
    });
}
