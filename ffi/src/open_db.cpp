#include "open_db.h"
#include "open_db_internal.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "conventions.h"
#include "diag_slot.h"
#include "fetch/fetch.h"
#include "library_config.h"
#include "runtime.h"

namespace tomekeep_ffi {

namespace {

using json = nlohmann::json;

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<const CachedFetch> fetch;
    Clock::duration limit = kAttemptLimit;
};

Hooks& hooks() {
    static auto* h = new Hooks;  // never destroyed: see runtime.cpp
    return *h;
}

const char* pooled_text(const std::optional<bool>& pooled) {
    if (!pooled) return "n/a";
    return *pooled ? "hit" : "miss";
}

}  // namespace

void set_cached_fetch(CachedFetch fetch) {
    std::shared_ptr<const CachedFetch> next;
    if (fetch) next = std::make_shared<const CachedFetch>(std::move(fetch));
    std::lock_guard lock(hooks().mutex);
    hooks().fetch.swap(next);
}

void set_attempt_limit(Clock::duration limit) {
    std::lock_guard lock(hooks().mutex);
    hooks().limit = limit;
}

namespace {

namespace fetch = tomekeep_core::fetch;
using tomekeep_core::smb::SmbFetchDiag;

// Why a failed attempt failed: the text the user sees, and whether time ran out, in which
// case one more attempt may succeed.
struct AttemptFailure {
    std::string text;
    bool timed_out = false;
};

// The outcome of one attempt bounded in time.
struct FetchAttempt {
    std::expected<SharedBytes, AttemptFailure> result;
    std::uint64_t ms = 0;
    SmbFetchDiag diag;
    fetch::CopyState copy;
};

// The core reports its own time-outs (an SMB read or call that stalled past its limit) in
// its failure text only, the way the SMB layer sorts all of its failures.
bool reports_time_out(std::string_view text) {
    return text.find("timed out") != std::string_view::npos;
}

FetchAttempt fetch_attempt(const FileSource& source, bool fresh) {
    std::shared_ptr<const CachedFetch> cached_fetch;
    Clock::duration limit;
    {
        std::lock_guard lock(hooks().mutex);
        cached_fetch = hooks().fetch;
        limit = hooks().limit;
    }
    // Shared with the job: an abandoned fetch keeps writing its counters here after the
    // caller has read them and left.
    auto progress = std::make_shared<SharedFetchDiag>();
    const auto start = Clock::now();
    std::optional<fetch::FetchOutcome> outcome = run_bounded<fetch::FetchOutcome>(
        [source, fresh, progress, cached_fetch](std::stop_token stop) {
            return cached_fetch ? (*cached_fetch)(source, fresh, *progress, stop)
                                : fetch::read_db_bytes_cached(source, fresh, *progress, stop);
        },
        limit);
    FetchAttempt attempt;
    if (outcome) {
        attempt.ms = whole_ms(Clock::now() - start);
        attempt.diag = outcome->diag;
        attempt.copy = outcome->copy;
        if (outcome->result) {
            attempt.result = std::make_shared<const Bytes>(std::move(*outcome->result));
        } else {
            std::string text = outcome->result.error().fmt();
            const bool timed_out = reports_time_out(text);
            attempt.result = std::unexpected(AttemptFailure{std::move(text), timed_out});
        }
        return attempt;
    }
    attempt.diag = progress->snapshot().value_or(SmbFetchDiag{});
    attempt.ms = std::max(whole_ms(Clock::now() - start), whole_ms(limit));
    attempt.result = std::unexpected(AttemptFailure{"timed out", true});
    if (!fresh) {
        if (auto copy = fetch::read_saved_copy(source)) {
            attempt.result = std::make_shared<const Bytes>(std::move(copy->bytes));
            attempt.copy = fetch::CopyState{.copy_stale = true};
        } else {
            attempt.copy.copy_damaged = copy.error() == fetch::CopyMiss::Damaged;
        }
    }
    return attempt;
}

bool ran_out_of_time(const FetchAttempt& attempt) {
    return !attempt.result && attempt.result.error().timed_out;
}

std::string timeout_message(bool diag, std::uint64_t ms1, std::uint64_t ms2,
                            const SmbFetchDiag& last) {
    std::string text =
        "Could not reach the Calibre library (timed out reading metadata.db - check "
        "host/share/path)";
    if (!diag) return text;
    text += " [diag attempts=2 fetch1_ms=" + std::to_string(ms1) +
            " fetch2_ms=" + std::to_string(ms2) + " pooled=" + pooled_text(last.pooled) +
            " connect_ms=" + std::to_string(last.connect_ms) +
            " read_ms=" + std::to_string(last.read_ms) + "]";
    return text;
}

// What a load tells the user when the saved copy could not be used and the library could not
// be read in its place.
std::string damaged_copy_message(const FileSource& source, std::string_view failure) {
    return "The saved copy of the Calibre database (" + fetch::metadata_copy_path(source).string() +
           ") is damaged, and the library could not be read to replace it.\n" +
           std::string(failure);
}

// One download's record in the diagnostics, each key after `prefix`.
void put_download(json& d, std::string_view prefix, const SmbFetchDiag& download) {
    const auto key = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
    d[key("pooled")] = pooled_text(download.pooled);
    d[key("connect_ms")] = download.connect_ms;
    d[key("read_ms")] = download.read_ms;
    d[key("evict_n")] = download.evict_n;
    d[key("chunks_done")] = download.chunks_done;
    d[key("chunks_total")] = download.chunks_total;
}

json diag_json(std::uint32_t attempts, std::uint64_t ms1, std::uint64_t ms2,
               const SmbFetchDiag& last, const SmbFetchDiag& first, const fetch::CopyState& copy) {
    json d = json::object();
    d["attempts"] = attempts;
    d["fetch1_ms"] = ms1;
    put_download(d, "fetch1_", first);
    d["fetch2_ms"] = ms2;
    put_download(d, "", last);
    d["copy_hit"] = copy.copy_hit;
    d["copy_stale"] = copy.copy_stale;
    d["copy_ms"] = copy.copy_ms;
    d["copy_age_secs"] = copy.copy_age_secs;
    d["bytes"] = last.bytes;
    d["open_ms"] = std::uint64_t{0};
    d["query_ms"] = std::uint64_t{0};
    d["cached"] = false;
    return d;
}

// A load's fetch: one attempt, and a second one when the first ran out of time.
struct Fetch {
    FetchAttempt first;
    FetchAttempt last;  // the second attempt, or the first again when one ran
    std::uint32_t attempts = 1;
    std::optional<std::string> error;
    bool copy_damaged = false;  // an attempt passed over a damaged saved copy

    bool from_copy() const { return !error && (last.copy.copy_hit || last.copy.copy_stale); }
    const SharedBytes& bytes() const { return *last.result; }

    json diag() const {
        return diag_json(attempts, first.ms, attempts == 2 ? last.ms : 0, last.diag, first.diag,
                         last.copy);
    }
};

Fetch fetch_with_retry(const FileSource& source, bool fresh, bool diag) {
    Fetch f;
    f.first = fetch_attempt(source, fresh);
    if (ran_out_of_time(f.first)) {
        f.last = fetch_attempt(source, fresh);
        f.attempts = 2;
        if (!f.last.result) {
            f.error = ran_out_of_time(f.last)
                          ? timeout_message(diag, f.first.ms, f.last.ms, f.last.diag)
                          : f.last.result.error().text;
        }
    } else {
        f.last = f.first;
        if (!f.first.result) f.error = f.first.result.error().text;
    }
    f.copy_damaged = f.first.copy.copy_damaged || f.last.copy.copy_damaged;
    return f;
}

// The in-memory copy; with diagnostics, the record completed and stashed on success.
std::expected<OpenedDb, std::string> open_bytes(const Bytes& bytes, FileSource source,
                                                std::optional<json> diag) {
    const auto start = Clock::now();
    auto conn = tomekeep_core::db::open_memory_db(std::span<const std::uint8_t>(bytes));
    const std::uint64_t open_ms = whole_ms(Clock::now() - start);
    if (!conn) return std::unexpected(conn.error().fmt());
    if (diag) {
        (*diag)["open_ms"] = open_ms;
        (*diag)["bytes"] = static_cast<std::uint64_t>(bytes.size());
        stash_diag(std::move(*diag));
    }
    return OpenedDb{std::move(*conn), std::move(source)};
}

}  // namespace

std::expected<OpenedDb, std::string> open_db(const json& cfg) {
    auto source = file_source(cfg);
    if (!source) return std::unexpected(source.error());
    const std::string key = cache_key(cfg);
    const bool fresh = fresh_flag(cfg);
    const bool diag = diag_flag(cfg);

    if (!fresh) {
        if (SharedBytes hit = cache_lookup(key)) {
            std::optional<json> record;
            if (diag) {
                record = diag_json(0, 0, 0, SmbFetchDiag{}, SmbFetchDiag{}, fetch::CopyState{});
                (*record)["cached"] = true;
            }
            return open_bytes(*hit, std::move(*source), std::move(record));
        }
    }

    Fetch got = fetch_with_retry(*source, fresh, diag);
    if (got.from_copy()) {
        auto opened = open_bytes(*got.bytes(), *source,
                                 diag ? std::optional<json>(got.diag()) : std::nullopt);
        if (opened) {
            cache_store(key, got.bytes());
            return opened;
        }
        // Bytes of the saved copy that do not open: the copy counts as missing, and the
        // library itself answers, as on a fresh load, which replaces the copy. They are never
        // cached, so that the next load tries the library again too.
        got = fetch_with_retry(*source, /*fresh=*/true, diag);
        got.copy_damaged = true;
    }
    if (got.error) {
        if (diag) stash_diag(got.diag());
        if (got.copy_damaged) return std::unexpected(damaged_copy_message(*source, *got.error));
        return std::unexpected(std::move(*got.error));
    }
    cache_store(key, got.bytes());
    return open_bytes(*got.bytes(), std::move(*source),
                      diag ? std::optional<json>(got.diag()) : std::nullopt);
}

}  // namespace tomekeep_ffi
