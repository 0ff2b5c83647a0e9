#ifndef TOMEKEEP_FFI_H
#define TOMEKEEP_FFI_H
/*
 * The core's only door: flat C functions that take JSON text and answer JSON text.
 *
 * Every function runs on the caller's thread and returns when its answer is complete; any
 * number of threads may call at once. Text arguments are NUL-terminated UTF-8 borrowed for
 * the call (invalid sequences are read as U+FFFD). Unless said otherwise, a NULL text
 * argument answers {"error":"null string argument"}.
 *
 * Every `char*` result is an envelope: one compact JSON object with a single member, either
 * {"ok": value} or {"error": "message"}, members of every object in ascending key order.
 * It belongs to the caller, who must hand it back, unchanged, to tomekeep_string_free().
 *
 * `cfg` is the library configuration object: "source" ("local" for a local folder, anything
 * else for SMB), "local_dir", "host", "share", "remote_dir", "user", "pass", "domain", and
 * the flags "fresh" (re-read metadata.db) and "diag" (record diagnostics), each on only
 * with the JSON string "1".
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TOMEKEEP_NOEXCEPT noexcept
#else
#define TOMEKEEP_NOEXCEPT
#endif

/* A byte buffer owned by the caller; {NULL, 0} means "no result". Release it with
 * tomekeep_bytes_free(data, len), passing back exactly the len it came with. */
typedef struct TomekeepBytes {
    const uint8_t* data;
    size_t len;
} TomekeepBytes;

/* {"ok":{"version":"MAJOR.MINOR.PATCH"}}. Starts nothing; safe before anything else exists. */
char* tomekeep_version(void) TOMEKEEP_NOEXCEPT;

/* {"ok": the diagnostics object of the last load made with "diag":"1"}, or {"ok":{}} when
 * there was none. One record for the whole process, whichever thread loaded. */
char* tomekeep_last_diag(void) TOMEKEEP_NOEXCEPT;

/* Releases an envelope returned by any function here. NULL does nothing. */
void tomekeep_string_free(char* envelope) TOMEKEEP_NOEXCEPT;

/* Releases a TomekeepBytes buffer; NULL data or a zero len does nothing. */
void tomekeep_bytes_free(const uint8_t* data, size_t len) TOMEKEEP_NOEXCEPT;

/* A browse list: `what` is "authors", "series", "tags", "author_books:<id>",
 * "series_books:<id>" or "tag_series:<tag name>". `desc` reverses the order; `alt_order`
 * orders series by author, and a series' books by series index. {"ok": [rows]}. */
char* tomekeep_browse(const char* cfg, const char* what, bool desc,
                      bool alt_order) TOMEKEEP_NOEXCEPT;

/* All books whose title or author sort contains `filter` (NULL or "" for all), by title;
 * `by_author` orders by author, `by_date` by date added, newest first unless `desc`. */
char* tomekeep_fetch_books(const char* cfg, const char* filter, bool desc, bool by_author,
                           bool by_date) TOMEKEEP_NOEXCEPT;

/* A search; `params` is a JSON object with the texts "query" (prefixes "author:", "title:",
 * "series:", "tag:", "publisher:", "comments:"), "title", "author", "series", "tag",
 * "publisher", "date_from", "date_to" and the bool "sort_descending". {"ok": [rows]}. */
char* tomekeep_search(const char* cfg, const char* params) TOMEKEEP_NOEXCEPT;

/* One book's details, {"ok": {...}}, or "unknown book id: <id>". */
char* tomekeep_detail(const char* cfg, int64_t book_id) TOMEKEEP_NOEXCEPT;

/* The number of books in the library: {"ok":{"books":n}}. */
char* tomekeep_open_count(const char* cfg) TOMEKEEP_NOEXCEPT;

/* The cover of the book at `book_path` (a "path" exactly as a row reported it), shrunk to a
 * JPEG that fits max_w x max_h, or as stored when it already fits or a bound is 0. Waits at
 * most 15 s for the cover; any failure gives {NULL, 0}. */
TomekeepBytes tomekeep_cover(const char* cfg, const char* book_path, uint32_t max_w,
                             uint32_t max_h) TOMEKEEP_NOEXCEPT;

/* Whether the saved copy of an SMB library's metadata.db is out of date:
 * {"ok":{"recorded":text,"stale":0|1,"stamp":text}}; a local library is never stale. */
char* tomekeep_metadata_stale(const char* cfg) TOMEKEEP_NOEXCEPT;

/*
 * Device calls. `request` is one JSON object (a text that is not an object counts as one
 * without members; a text that is not JSON answers "bad config json: <reason>"):
 *   "ip"        the device address, an IPv4 literal or a bracketed IPv6 literal; blank
 *               after trimming answers "missing ip" (the stacking-fix calls: "not
 *               configured: Kobo IP"); otherwise passed on exactly as given
 *   "password"  root's password; when empty or absent, "key_file" names a private key file;
 *               when both are empty or absent, ~/.ssh/id_ed25519
 * A request whose "ip", "key_file", "password" or "cmd" holds U+0000 is refused before any
 * connection with "bad config json: \"<member>\" holds U+0000" (C text would cut it there).
 * Each device step opens its own SSH connection and checks the device's recorded host key.
 * One step keeps at most 64 MiB of the device's output (ten times the book listing of a
 * full 32 GB device); a device that sends more ends that step as failed (code -1, "ssh
 * output too large: the device sent more than 64 MiB"), its output dropped.
 * A failure on the device is an answer inside {"ok": ...} (a result code, or an object
 * whose "status" is "failed"); only a malformed request and a failed stacking-fix
 * installation answer {"error": ...}. These calls block for as long as the device work
 * takes (a sync: minutes); call them from a worker thread.
 */

/* A shell command as root: "cmd" (text; absent: the empty command), "timeout_secs" (a
 * non-negative JSON integer; anything else: 10) bounds the output to that plus 10 s,
 * however fast the command prints, and the connection to that plus 5 s.
 * {"ok":{"code":n,"output":text}}: code 0 or the command's status, -1 no connection or more
 * than 64 MiB of output, 255 login refused, 124 out of time (the output so far, then
 * "\n(timed out)"). */
char* tomekeep_kobo_ssh(const char* request) TOMEKEEP_NOEXCEPT;

/* Whether the KOReader stacking fix is on the device:
 * {"ok":{"code":n,"installed":bool,"output":text}}; "installed" only when the check ran
 * (code 0) and its last output line is "ok". */
char* tomekeep_kobo_handoff_check(const char* request) TOMEKEEP_NOEXCEPT;

/* Installs the stacking fix unless it is there: {"ok":{"output":text,"state":"already"}}
 * (found, one connection) or {"ok":{"output":text,"state":"installed"}} (installed and
 * checked again); {"error":"handoff install failed: <output>"} or
 * {"error":"handoff verify failed: <output>"} otherwise. */
char* tomekeep_kobo_handoff_ensure(const char* request) TOMEKEEP_NOEXCEPT;

/* Finds a library book among the device's files: "title", "author" (texts), and optionally
 * "book_id" (a JSON integer) with the library configuration members of `cfg` above, which
 * give the size of a book that is missing. {"ok": one of
 *   {"status":"found","auto":path|null,"author_matched":bool,"candidate_count":n,
 *    "candidates":[{"author","path","tier","title"}...]}
 *   {"status":"missing","message":text,"predicted":path,"size_bytes":n (-1 unknown),
 *    "candidate_count":n}
 *   {"status":"failed","message":text,"code":n}} (members in key order). */
char* tomekeep_kobo_resolve(const char* request) TOMEKEEP_NOEXCEPT;

/* Opens the device file "path" (blank: "missing path"; otherwise exactly as given) in
 * KOReader: {"ok":{"output":text,"path":path,"status":"opened"}} or
 * {"ok":{"code":n,"message":text,"status":"failed"}}. */
char* tomekeep_kobo_open_path(const char* request) TOMEKEEP_NOEXCEPT;

/* Copies the library book "book_id" (a JSON integer; absent: "missing book_id") to the
 * device and opens it; the library configuration members of `cfg` above are required and
 * read first. The copy goes in 1 MiB pieces beside the destination and resumes where a
 * failed copy stopped. Answers as tomekeep_kobo_open_path; a failure before the launch has
 * code 1, a second copy of the same book while one runs is refused. */
char* tomekeep_kobo_sync(const char* request) TOMEKEEP_NOEXCEPT;

/* The running or last sync's progress, for polling from the GUI thread (no lock, no I/O):
 * {"ok":{"done":n,"t_auth_ms":n,"t_conn_ms":n,"t_xfer_ms":n,"total":n}}. "total" is 0 until
 * the copy knows where it starts; the two counters are read one after the other, so one
 * answer may pair a new "done" with the previous "total". The times add up the device
 * calls since the last sync began. */
char* tomekeep_kobo_progress(void) TOMEKEEP_NOEXCEPT;

/* Forgets the recorded SSH host key of "ip" (as for the device calls; blank: "missing
 * ip"), so that the next connection records the key the device then presents. Call it when
 * a device is removed or its address changed. {"ok":{}} (also when nothing was recorded) or
 * {"error": why the record could not be changed}. */
char* tomekeep_kobo_forget_host_key(const char* request) TOMEKEEP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef TOMEKEEP_NOEXCEPT

#endif /* TOMEKEEP_FFI_H */
