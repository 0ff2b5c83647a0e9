#pragma once
// The process-wide pool of idle SMB sessions, and the downloads and listings that run
// through it. Every SMB transfer of the core goes through the functions at the end of this
// header; they block the calling thread until done and may run on many threads at once.
//
// Each transfer takes an optional `stop`, requested by a caller that has stopped waiting for
// it. From then on the transfer reads no further chunk, makes no further attempt and fails
// with kAbandoned, and its session is discarded instead of pooled: an abandoned job must not
// leave a session behind (bytes whose read completed just before are still returned).
//
// A download reads a whole file: up to three reads while the server reports a sharing
// violation (1 s apart), one retry on a fresh session after a transient failure. An empty
// file is NotFound "empty file". A listing gets one retry on a fresh session after a
// transient failure. The pool itself is in pool_internal.h.

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "smb/fetch_diag.h"
#include "smb/smb_error.h"

namespace tomekeep_core::smb {

struct PooledDownload {
    std::expected<Bytes, SmbError> result;
    SmbFetchDiag diag;        // complete copy, also after a failure
    bool empty_file = false;  // the file was read and held no bytes; `result` says so as text
};

// For cover and book files: no diagnostics.
std::expected<Bytes, SmbError> download_file_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path,
                                                   std::stop_token stop = {});

// For a book to copy, where an empty file is a file like any other: as download_file_bytes,
// but a file without bytes comes back as no bytes instead of NotFound "empty file".
std::expected<Bytes, SmbError> download_book_bytes(const SmbConn& conn, const std::string& share,
                                                   const std::string& path,
                                                   std::stop_token stop = {});

// For the library database: diagnostics into the caller's record, and a copy returned.
PooledDownload download_db_bytes_with_progress(const SmbConn& conn, const std::string& share,
                                               const std::string& path, SharedFetchDiag& shared,
                                               std::stop_token stop = {});

// The listing entry point of the library source: a folder of the share without "." and
// "..", in server order.
std::expected<std::vector<SmbEntry>, SmbError> list_dir(const SmbConn& conn,
                                                        const std::string& share,
                                                        const std::string& dir,
                                                        std::stop_token stop = {});

}  // namespace tomekeep_core::smb
