#include "open_db.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include "conventions.h"
#include "diag_slot.h"
#include "fetch/fetch.h"
#include "fetch/saved_copy.h"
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

FetchOutcome library_cached_fetch(const FileSource& source, bool fresh,
                                  SharedFetchDiag& progress, std::stop_token stop) {
    auto outcome = tomekeep_core::fetch::read_db_bytes_cached(source, fresh, progress, stop);
    FetchOutcome out;
    if (outcome.result)
        out.result = std::move(*outcome.result);
    else
        out.result = std::unexpected(outcome.result.error().fmt());
    out.diag = outcome.diag;
    out.copy = CopyFacts{outcome.copy.copy_ms, outcome.copy.copy_age_secs,
                         outcome.copy.copy_hit, outcome.copy.copy_stale};
    return out;
}

FetchAttempt fetch_attempt(const FileSource& source, bool fresh) {
    std::shared_ptr<const CachedFetch> fetch;
    Clock::duration limit;
    {
        std::lock_guard lock(hooks().mutex);
        fetch = hooks().fetch;
        limit = hooks().limit;
    }
    // Shared with the job: an abandoned fetch keeps writing its counters here after the
    // caller has read them and left.
    auto progress = std::make_shared<SharedFetchDiag>();
    const auto start = Clock::now();
    std::optional<FetchOutcome> outcome = run_bounded<FetchOutcome>(
        [source, fresh, progress, fetch](std::stop_token stop) {
            return fetch ? (*fetch)(source, fresh, *progress, stop)
                         : library_cached_fetch(source, fresh, *progress, stop);
        },
        limit);
    FetchAttempt attempt;
    if (outcome) {
        attempt.ms = whole_ms(Clock::now() - start);
        attempt.diag = outcome->diag;
        attempt.copy = outcome->copy;
        if (outcome->result)
            attempt.result = std::make_shared<const Bytes>(std::move(*outcome->result));
        else
            attempt.result = std::unexpected(std::move(outcome->result.error()));
        return attempt;
    }
    attempt.diag = progress->snapshot().value_or(SmbFetchDiag{});
    attempt.ms = std::max(whole_ms(Clock::now() - start), whole_ms(limit));
    attempt.result = std::unexpected(std::string("timed out"));
    if (!fresh) {
        using namespace tomekeep_core::fetch;
        const auto kind = source.is_local() ? SourceKind::Local : SourceKind::Smb;
        if (auto copy = read_copy_file(metadata_copy_path(kind))) {
            attempt.result = std::make_shared<const Bytes>(std::move(copy->bytes));
            attempt.copy = CopyFacts{0, 0, false, true};
        }
    }
    return attempt;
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

json diag_json(std::uint32_t attempts, std::uint64_t ms1, std::uint64_t ms2,
               const SmbFetchDiag& last, const SmbFetchDiag& first, const CopyFacts& copy) {
    json d = json::object();
    d["attempts"] = attempts;
    d["fetch1_ms"] = ms1;
    d["fetch1_pooled"] = pooled_text(first.pooled);
    d["fetch1_connect_ms"] = first.connect_ms;
    d["fetch1_read_ms"] = first.read_ms;
    d["fetch1_evict_n"] = first.evict_n;
    d["fetch1_chunks_done"] = first.chunks_done;
    d["fetch1_chunks_total"] = first.chunks_total;
    d["fetch2_ms"] = ms2;
    d["pooled"] = pooled_text(last.pooled);
    d["connect_ms"] = last.connect_ms;
    d["read_ms"] = last.read_ms;
    d["evict_n"] = last.evict_n;
    d["chunks_done"] = last.chunks_done;
    d["chunks_total"] = last.chunks_total;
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

namespace {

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
                record = diag_json(0, 0, 0, SmbFetchDiag{}, SmbFetchDiag{}, CopyFacts{});
                (*record)["cached"] = true;
            }
            return open_bytes(*hit, std::move(*source), std::move(record));
        }
    }

    FetchAttempt first = fetch_attempt(*source, fresh);
    FetchAttempt last_holder;
    const FetchAttempt* last = &first;
    std::uint32_t attempts = 1;
    std::optional<std::string> error;
    if (!first.result && first.result.error().find("timed out") != std::string::npos) {
        last_holder = fetch_attempt(*source, fresh);
        last = &last_holder;
        attempts = 2;
        if (!last->result) {
            error = last->result.error().find("timed out") != std::string::npos
                        ? timeout_message(diag, first.ms, last->ms, last->diag)
                        : last->result.error();
        }
    } else if (!first.result) {
        error = first.result.error();
    }
    json record = diag ? diag_json(attempts, first.ms, attempts == 2 ? last->ms : 0,
                                   last->diag, first.diag, last->copy)
                       : json();
    if (error) {
        if (diag) stash_diag(std::move(record));
        return std::unexpected(std::move(*error));
    }
    const SharedBytes bytes = *last->result;
    cache_store(key, bytes);
    return open_bytes(*bytes, std::move(*source),
                      diag ? std::optional<json>(std::move(record)) : std::nullopt);
}

}  // namespace tomekeep_ffi
