// The cover and staleness exports' work: both wait on the runtime for file and network
// work of the library services; the cover wait is bounded, the staleness wait is not.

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

std::optional<Bytes> cover(const json& cfg, const std::string& book_path, std::uint32_t max_w,
                           std::uint32_t max_h) {
    auto source = file_source(cfg);
    if (!source) return std::nullopt;
    // The 15 s bound only the fetch; scaling runs afterwards on the caller's thread.
    auto found = run_bounded<std::optional<Bytes>>(
        [source = std::move(*source), book_path](std::stop_token stop) {
            return covers::fetch_cover_cached(source, book_path, stop);
        },
        Clock::duration(g_cover_limit.load()));
    if (!found || !*found || (*found)->empty()) return std::nullopt;
    Bytes bytes = std::move(**found);
    if (max_w == 0 || max_h == 0) return bytes;
    return covers::scale_cover(bytes, max_w, max_h);
}

QueryAnswer metadata_stale(const json& cfg) {
    auto source = file_source(cfg);
    if (!source) return std::unexpected(source.error());
    auto check = run_bounded<tomekeep_core::models::DbResult<fetch::CopyCheck>>(
        [source = std::move(*source)](std::stop_token) {
            return fetch::metadata_copy_stale(source);
        },
        std::nullopt);
    if (!check) return std::unexpected(std::string("internal panic"));  // unreachable: no limit
    if (!*check) return std::unexpected(check->error().fmt());
    return fetch::serialize(**check);
}

}  // namespace tomekeep_ffi
