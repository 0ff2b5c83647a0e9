#pragma once
// Where the Calibre library lives (a local folder or a folder on an SMB share), how a book's
// relative folder becomes the absolute book path the core reports, and the local read of
// metadata.db.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/models.h"
#include "smb/smb.h"

namespace tomekeep_core::source {

// The whole contents of a metadata.db.
using DbBytes = std::vector<std::uint8_t>;

// A library folder on an SMB share. Paths inside the share use "/" as separator.
struct SmbLocation {
    std::string host;        // as configured, not trimmed
    std::string share;       // as configured, not trimmed
    std::string db_path;     // "<remote_dir>/metadata.db", or "metadata.db" at the top
    std::string remote_dir;  // library folder without leading/trailing "/"; may be empty

    friend bool operator==(const SmbLocation&, const SmbLocation&) = default;
};

struct FileSource {
    struct Local {
        std::string root;  // the configured library folder, as text

        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Smb {
        SmbLocation location;
        smb::SmbConn conn;  // conn.host is location.host
    };

    std::variant<Local, Smb> value;

    static FileSource local(std::string root);
    // Host, share, remote folder, user, password, domain. Only "/" is stripped from the ends
    // of the remote folder; the file name is appended even when the folder already names it.
    static FileSource smb_with_creds(std::string host, std::string share,
                                     std::string_view remote_dir, std::string user,
                                     std::string pass, std::string domain);

    bool is_local() const { return std::holds_alternative<Local>(value); }
    const Local* as_local() const { return std::get_if<Local>(&value); }
    const Smb* as_smb() const { return std::get_if<Smb>(&value); }

    // The absolute book path of a relative folder from the database. An empty folder stays
    // empty; one already starting with "smb://", "http://", "https://" or "/" is returned
    // unchanged. Nothing is escaped, and ".." is kept: the path is a cache key, so whatever
    // reads a file through it must check that it stays inside the library.
    std::string book_path(std::string_view rel) const;

    // The folder prefix that book_path() puts before every relative folder, spelled exactly
    // as it spells it ("" for a local library without a folder).
    std::string library_prefix() const;

    // Whether a book path has a ".." component after the library's prefix, which would let
    // a read leave the library. The prefix is the user's setting and is taken as it is; an
    // SMB server also takes "\" as a separator.
    bool climbs_out_of_library(std::string_view book_path) const;
};

// Whether any component of `path`, split at each of the `separators`, is "..".
bool has_parent_component(std::string_view path, std::string_view separators);

// The path of metadata.db inside a local library folder ("metadata.db" for an empty folder).
std::string local_db_file(std::string_view dir);

// A database this large or larger is refused (no Calibre library comes near it).
inline constexpr std::size_t kMaxDbBytes = 536'870'912;  // 512 MiB

// Answered for a metadata.db that is neither a regular file nor a folder.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The whole metadata.db of a local library folder, at least one byte. Only a regular file
// (a symbolic link to one is followed) is read, and never more than kMaxDbBytes. Failures:
// NotFound at "file://<file>" with the system's text (at most 300 characters), "empty file"
// or kNotRegularFile; Unreadable "unusable size N" for a file of kMaxDbBytes or more.
models::DbResult<DbBytes> read_local_db(std::string_view dir);

}  // namespace tomekeep_core::source
