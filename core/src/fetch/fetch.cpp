#include "fetch/fetch.h"

#include <chrono>

#include "db/memory_db.h"
#include "fetch/smb_failure.h"
#include "files/clock.h"
#include "smb/smb.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace tomekeep_core::fetch {
namespace {

using models::DbResult;
using models::TomekeepDbError;
using Clock = std::chrono::steady_clock;
using files::ms_since;

DbFetch read_local(const source::FileSource::Local& local) {
    const auto start = Clock::now();
    DbFetch out{source::read_local_db(text::lossy_utf8(local.root)), {}};
    out.diag.read_ms = ms_since(start);
    out.diag.bytes = out.result ? out.result->size() : 0;
    return out;
}

DbFetch download(const source::FileSource::Smb& smb, smb::SharedFetchDiag& shared,
                 std::stop_token stop = {}) {
    const auto& loc = smb.location;
    smb::PooledDownload got =
        smb::download_db_bytes_with_progress(smb.conn, loc.share, loc.db_path, shared, stop);
    if (got.result) return {std::move(*got.result), got.diag};
    TomekeepDbError error = db_error_from(std::move(got.result.error()));
    if (error.has_location()) {
        error.location = "smb://" + loc.host + "/" + loc.share + "/" + loc.db_path;
    }
    return {std::unexpected(std::move(error)), got.diag};
}

// The saved copy answering a load, timed from before the read; or why it cannot.
std::expected<FetchOutcome, CopyMiss> answer_from_copy(const source::FileSource& src,
                                                       bool after_failed_download,
                                                       const smb::SmbFetchDiag& diag) {
    const auto start = Clock::now();
    auto copy = read_saved_copy(src);
    if (!copy) return std::unexpected(copy.error());
    FetchOutcome out{std::move(copy->bytes), {}, diag};
    out.copy.copy_ms = ms_since(start);
    out.copy.copy_age_secs = copy->age_secs;
    out.copy.copy_hit = !after_failed_download;
    out.copy.copy_stale = after_failed_download;
    return out;
}

}  // namespace

nlohmann::json serialize(const CopyCheck& check) {
    return nlohmann::json{
        {"stale", check.stale ? 1 : 0},
        {"stamp", check.stamp},
        {"recorded", check.recorded},
    };
}

DbFetch read_db_bytes_with_progress(const source::FileSource& src, smb::SharedFetchDiag& shared) {
    if (const auto* local = src.as_local()) return read_local(*local);
    return download(*src.as_smb(), shared);
}

DbResult<DbBytes> read_db_bytes(const source::FileSource& src) {
    smb::SharedFetchDiag own;
    return read_db_bytes_with_progress(src, own).result;
}

FetchOutcome read_db_bytes_cached(const source::FileSource& src, bool fresh,
                                  smb::SharedFetchDiag& shared, std::stop_token stop) {
    if (const auto* local = src.as_local()) {
        DbFetch got = read_local(*local);
        return {std::move(got.result), {}, got.diag};
    }
    const auto& smb = *src.as_smb();

    // A damaged copy counts as none: the library itself answers, and its bytes replace it.
    bool damaged = false;
    if (!fresh) {
        auto hit = answer_from_copy(src, /*after_failed_download=*/false, {});
        if (hit) return std::move(*hit);
        damaged = hit.error() == CopyMiss::Damaged;
    }

    // Calibre writes metadata.db in place: the file may change while it is read. Its stamp
    // is taken before and after the download, and the bytes are kept as the copy only when
    // both agree and describe exactly what was read; otherwise the old copy and its stamp
    // stay as they were.
    const auto before = metadata_stamp(smb);
    DbFetch got = download(smb, shared, stop);
    if (got.result) {
        // Nobody waits for an abandoned fetch: it neither lists again nor stores.
        if (stop.stop_requested()) return {std::move(got.result), {}, got.diag};
        const auto after = metadata_stamp(smb);
        const bool whole = before && after && *before == *after &&
                           before->size == static_cast<std::uint64_t>(got.result->size());
        if (whole) {
            store_copy_and_stamp(*got.result, *after, CopyOrigin::of(smb.location, *got.result),
                                 stop);
            return {std::move(got.result), CopyState{.copy_damaged = damaged}, got.diag};
        }
        // What was read may be a mix of the old and the new file: it answers this load only
        // when it is a sound database all the same.
        if (db::opens_intact(*got.result)) {
            return {std::move(got.result), CopyState{.copy_damaged = damaged}, got.diag};
        }
        got.result = std::unexpected(TomekeepDbError::unreadable(std::string(kChangedWhileRead)));
    }
    if (!fresh) {
        // Nothing usable was there before the download; another load may have stored a copy
        // since.
        auto fallback = answer_from_copy(src, /*after_failed_download=*/true, got.diag);
        if (fallback) return std::move(*fallback);
        damaged = damaged || fallback.error() == CopyMiss::Damaged;
    }
    return {std::move(got.result), CopyState{.copy_damaged = damaged}, got.diag};
}

DbResult<std::vector<smb::SmbEntry>> list_dir(const source::FileSource::Smb& src) {
    auto entries = smb::list_dir(src.conn, src.location.share, src.location.remote_dir);
    if (!entries) return std::unexpected(db_error_from(std::move(entries.error())));
    return std::move(*entries);
}

DbResult<DbStamp> metadata_stamp(const source::FileSource::Smb& src) {
    auto entries = list_dir(src);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const smb::SmbEntry& entry : *entries) {
        if (text::ascii_lower(entry.name) == "metadata.db") return DbStamp{entry.size, entry.mtime};
    }
    return std::unexpected(
        TomekeepDbError::not_found("metadata.db", "metadata.db not listed in the library folder"));
}

DbResult<CopyCheck> metadata_copy_stale(const source::FileSource& src) {
    const auto* smb = src.as_smb();
    if (smb == nullptr) return CopyCheck{};
    auto current = metadata_stamp(*smb);
    if (!current) return std::unexpected(std::move(current.error()));
    std::optional<RecordedStamp> recorded = read_recorded_stamp(metadata_stamp_path());
    // A copy being replaced has no stamp recorded yet.
    if (recorded && recorded->replacing()) recorded.reset();
    // A copy of another library is as good as none, whatever its stamp says.
    const bool stale =
        !copy_serves(recorded, smb->location) ||
        stamp_is_stale(recorded ? std::optional<std::string_view>(recorded->stamp) : std::nullopt,
                       *current);
    return CopyCheck{stale, current->fmt(), recorded ? recorded->stamp : ""};
}

std::filesystem::path metadata_copy_path(const source::FileSource& src) {
    return metadata_copy_path(src.is_local() ? SourceKind::Local : SourceKind::Smb);
}

}  // namespace tomekeep_core::fetch
