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

/* {"ok":{"version":"0.1.0"}}. Starts nothing; safe before anything else exists. */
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

#ifdef __cplusplus
}
#endif

#undef TOMEKEEP_NOEXCEPT

#endif /* TOMEKEEP_FFI_H */
