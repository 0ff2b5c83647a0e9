#pragma once
// Reading a library's metadata.db: straight from the local folder or the SMB share, or, for
// an SMB library, through the saved copy in the core data folder, which answers loads that
// are not fresh without touching the network; and the staleness check that tells when that
// copy no longer matches the server.
//
// Everything here blocks the calling thread. The export layer runs a database fetch on a
// thread of its own and stops waiting after its time limit; it then requests `stop`, after
// which the fetch stores nothing (libsmbclient itself cannot be interrupted).

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fetch/saved_copy.h"
#include "fetch/stamp.h"
#include "models/models.h"
#include "smb/smb.h"
#include "source/source.h"

namespace tomekeep_core::fetch {

// What one cached fetch did with the saved copy; all zeros when it was not used.
struct CopyState {
    std::uint64_t copy_ms = 0;        // reading the copy, whole milliseconds
    std::uint64_t copy_age_secs = 0;  // the copy's age when used (kUnknownAge: mtime unusable)
    bool copy_hit = false;            // a load that was not fresh was answered by the copy
    bool copy_stale = false;          // the download failed and the copy answered instead
    bool copy_damaged = false;        // this library's copy was there but unusable, so unused

    friend bool operator==(const CopyState&, const CopyState&) = default;
};

struct DbFetch {
    models::DbResult<DbBytes> result;
    smb::SmbFetchDiag diag;  // the download's record; for a local library only read_ms, bytes
};

struct FetchOutcome {
    models::DbResult<DbBytes> result;
    CopyState copy;
    smb::SmbFetchDiag diag;  // the download's record; all zeros, pooled absent, without one
};

// The staleness answer. `stamp` is the server's current stamp text and `recorded` the stamp
// file's trimmed text; both empty for a local library, `recorded` empty when unreadable.
struct CopyCheck {
    bool stale = false;
    std::string stamp;
    std::string recorded;

    friend bool operator==(const CopyCheck&, const CopyCheck&) = default;
};

// {"recorded": ..., "stale": 1 or 0, "stamp": ...}: "stale" travels as a number.
nlohmann::json serialize(const CopyCheck& check);

// The whole metadata.db, at least one byte. Local: the shared record is left alone. SMB:
// the pooled download feeds `shared` as it goes; a failure that names a place is located at
// "smb://{host}/{share}/{db_path}".
DbFetch read_db_bytes_with_progress(const source::FileSource& src, smb::SharedFetchDiag& shared);

// The same without a record.
models::DbResult<DbBytes> read_db_bytes(const source::FileSource& src);

// A load's database. Local: always metadata.db itself, nothing saved. SMB, not fresh: the
// saved copy when this library has a sound one (read_saved_copy), with no network at all.
// Otherwise a download between two listings of metadata.db's stamp. When both stamps are
// equal and their size is the size read, the bytes replace the copy and the stamp is
// recorded beside it with the copy's origin. Otherwise the file changed while it was read:
// copy and stamp stay as they were, and the bytes answer the load only when they open as a
// sound database; if not, the load fails with kChangedWhileRead. When the download fails on
// a load that is not fresh, the copy (if another load stored one in the meantime) answers
// instead. Never fails itself: the failure is in `result`, and `copy.copy_damaged` tells
// that a damaged copy of this library was passed over.
//
// The stamp is stored only after the copy was stored (store_copy_and_stamp): a stamp
// describing a newer file than the copy would hide the difference from the staleness check
// for good. Once `stop` is requested nothing more is stored.
inline constexpr std::string_view kChangedWhileRead =
    "metadata.db changed on the server while it was read; try again";

FetchOutcome read_db_bytes_cached(const source::FileSource& src, bool fresh,
                                  smb::SharedFetchDiag& shared, std::stop_token stop = {});

// The library folder's entries in server order. Failures carry no location.
models::DbResult<std::vector<smb::SmbEntry>> list_dir(const source::FileSource::Smb& src);

// Size and mtime of the first entry named "metadata.db" in any ASCII case; NotFound at
// "metadata.db" when the listing has none.
models::DbResult<DbStamp> metadata_stamp(const source::FileSource::Smb& src);

// Whether the saved copy still matches the server, by the stamp file alone. A local library
// is never stale and nothing is touched for it. Listing failures are given unchanged; a stamp
// file that is missing, unreadable, not UTF-8 or malformed, marked as being replaced, or that
// records another library, means stale. `recorded` is its first line (empty when there is
// none, or while the copy is being replaced). Writes nothing.
models::DbResult<CopyCheck> metadata_copy_stale(const source::FileSource& src);

std::filesystem::path metadata_copy_path(const source::FileSource& src);

}  // namespace tomekeep_core::fetch
