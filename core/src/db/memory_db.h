#pragma once
// The library database as a private in-memory SQLite copy of metadata.db's bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <sqlite3.h>

#include "models/models.h"
#include "source/source.h"

namespace tomekeep_core::db {

struct ConnectionCloser {
    // close_v2: a statement still alive keeps the connection until it is finalized, instead
    // of the close failing and the connection leaking.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// An open SQLite connection, closed when dropped.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Buffers this large or larger are refused before anything is written.
inline constexpr std::size_t kMaxDbBytes = source::kMaxDbBytes;

// Copies the bytes into a fresh in-memory database: they are written to a private temporary
// file "tomekeep-meta-<pid>-<seq>-<nanos>.db" in the temporary folder (TMPDIR), which SQLite's
// online backup then copies page by page; the file is deleted on every path. Errors: empty
// bytes → NotFound "empty file" (no location); everything else → Unreadable with "unusable
// size N", "temp write: ", "open: ", "memory open: ", "backup init: " or "backup: " before
// the underlying message. The connection is opened without SQLite's mutex: keep it on one
// thread.
//
// Every statement run on the connection ends with SQLite's "interrupted" once kQueryLimit
// has passed since it was opened: far above any real query, it only stops a library whose
// tables never end (a recursive view, say).
models::DbResult<Connection> open_memory_db(std::span<const std::uint8_t> bytes);

inline constexpr std::chrono::seconds kQueryLimit{30};

// Whether the bytes open as a database whose pages all hold together (SQLite's quick_check
// answers "ok"): a file read while it was being written in place usually does not.
bool opens_intact(std::span<const std::uint8_t> bytes);

}  // namespace tomekeep_core::db
