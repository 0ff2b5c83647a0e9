// The cover and staleness exports' work: both wait on the runtime for file and network
// work of the library services; the cover wait is bounded, the staleness wait is not.

#include "covers_and_staleness.h"
#include "covers_and_staleness_internal.h"

#include <atomic>
#include <mutex>
#include <stop_token>

#include "conventions.h"
#include "covers/covers.h"
#include "fetch/fetch.h"
#include "library_config.h"
#include "library_queries.h"
#include "runtime.h"

namespace tomekeep_ffi {

namespace covers = tomekeep_core::covers;
namespace fetch = tomekeep_core::fetch;

namespace {

inline constexpr std::chrono::seconds kCoverLimit{15};

std::atomic<Clock::rep> g_cover_limit{Clock::duration(kCoverLimit).count()};

}  // namespace

void set_cover_limit(Clock::duration limit) { g_cover_limit.store(limit.count()); }

namespace {

// The cover as the caller asked for it: scaled into the box, or unscaled (no box) once it
// decoded. None when the bytes do not decode.
std::optional<Bytes> rendered(const Bytes& bytes, std::uint32_t max_w, std::uint32_t max_h) {
    if (max_w == 0 || max_h == 0) {
        if (!covers::cover_decodes(bytes)) return std::nullopt;
        return bytes;
    }
    return covers::scale_cover(bytes, max_w, max_h);
}

}  // namespace

std::optional<Bytes> cover(const json& cfg, const std::string& book_path, std::uint32_t max_w,
                           std::uint32_t max_h) {
    // A path cut at U+0000 would name another file.
    if (book_path.find('\0') != std::string::npos) return std::nullopt;
    auto source = file_source(cfg);
    if (!source) return std::nullopt;
    // The 15 s bound only the fetch; decoding and scaling run afterwards on the caller's
    // thread.
    const auto find = [&]() -> std::optional<covers::FoundCover> {
        auto found = run_bounded<std::optional<covers::FoundCover>>(
            [source = *source, book_path](std::stop_token stop) {
                return covers::find_cover(source, book_path, stop);
            },
            Clock::duration(g_cover_limit.load()));
        if (!found || !*found || (*found)->bytes.empty()) return std::nullopt;
        return std::move(**found);
    };
    std::optional<covers::FoundCover> found = find();
    if (!found) return std::nullopt;
    std::optional<Bytes> result = rendered(found->bytes, max_w, max_h);
    if (!result && found->cached) {
        // Only bytes that decoded are stored, but a cache written by an older version or
        // damaged on disk may hold others: drop the file and look once more.
        covers::forget_cached_cover(book_path);
        found = find();
        if (!found) return std::nullopt;
        result = rendered(found->bytes, max_w, max_h);
    }
    // Stored once it decoded: a cover read while half written is looked up again next time.
    if (result && !found->cached) covers::store_book_cover(book_path, found->bytes);
    return result;
}

Answer metadata_stale(const json& cfg) {
    auto source = file_source(cfg);
    if (!source) return std::unexpected(source.error());
    auto check = run_bounded<tomekeep_core::models::DbResult<fetch::CopyCheck>>(
        [source = std::move(*source)](std::stop_token) {
            return fetch::metadata_copy_stale(source);
        },
        std::nullopt);
    if (!check) return std::unexpected(std::string(kInternalPanic));  // unreachable: no limit
    if (!*check) return std::unexpected(check->error().fmt());
    return fetch::serialize(**check);
}

}  // namespace tomekeep_ffi
