#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "report.h"
#include "sql_source.h"

namespace tomekeep_bench {

// ---- generated libraries

// The command line of the project's library generator for `books` books in `dir`.
// With a cover size every book gets its folder and its own cover.jpg of that size.
std::vector<std::string> generator_argv(const std::string& generator, const std::string& dir,
                                        int books, int cover_w, int cover_h);

// The cover.jpg files of the library's books, in book id order.
std::vector<std::filesystem::path> cover_files(const std::filesystem::path& lib);

// What the figures ask of a library: the general search's word, the "author:" name, the book
// whose details are read, and the book paths (for covers). Taken from the middle row of the
// book list, so every size asks comparable questions.
struct Picks {
    std::string text_word;
    std::string author_word;
    int64_t book_id = 0;
    std::vector<std::string> paths;
};

std::string longest_word(const std::string& title);
std::string first_name_part(const std::string& author_sort);

// The same picks read straight from metadata.db (used when the export layer is absent).
Picks picks_from_db(const std::filesystem::path& db);

// ---- sqlite3 CLI

struct BaselineQuery {
    std::string name;                // the export figure it stands beside
    std::optional<std::string> sql;  // nothing when the core's code did not yield it
    std::string why;
};

// The statements of the core's own query code (literals read from core/src/db), completed
// with the values the export figures use: the book list by title, the authors, the general
// search for a word and for "author:" a name, one book's details.
std::vector<BaselineQuery> baseline_queries(const std::vector<SourceLiteral>& code,
                                            const std::string& text_word,
                                            const std::string& author_word, int64_t book_id);

struct SqliteRun {
    bool ok = false;
    std::string error;
    double wall_ms = 0;   // the whole run: process start, query, JSON written and read
    double timer_ms = 0;  // the CLI's own ".timer on" real time of the statement
    size_t output_bytes = 0;
};

// sqlite3 -readonly on db with ".mode json" and ".timer on", the output read into memory.
SqliteRun run_sqlite3(const std::string& cli, const std::string& db, const std::string& sql);

// ---- smbclient

// An smbclient authentication file (mode 0600): the password never reaches a command line.
bool write_auth_file(const std::filesystem::path& path, const std::string& user,
                     const std::string& pass, const std::string& domain);

// smbclient //host/share -A auth -c 'get <path> /dev/null'.
ProcessResult smbclient_get(const std::string& smbclient, const std::string& host,
                            const std::string& share, const std::filesystem::path& auth,
                            const std::string& path);

// ---- libvips in process

// Runs with whatever libvips concurrency the process has (the core sets its own on first
// use, so call it after the core's covers for equal terms).
struct VipsFigures {
    Stat scale;           // decode whole, Lanczos3 to the computed size, JPEG Q75: per cover
    int concurrency = 0;  // libvips worker threads per image while it ran
    Stat thumbnail;       // vips_thumbnail_buffer (shrinks on load): informative only
    bool failed = false;
};

VipsFigures vips_baseline(const std::vector<std::filesystem::path>& files, uint32_t box_w,
                          uint32_t box_h);

// libvips alone scaling every file as vips_baseline does, on `threads` threads at once, with
// its Orc vector path on or off (vips_vector_set_enabled; the setting is put back to off,
// as the core leaves it). Covers per second over the wall time; 0 when a cover failed.
// With the path on, only one thread is safe (liborc 0.4.33 frees code without its lock).
double vips_covers_per_s(const std::vector<std::filesystem::path>& files, uint32_t box_w,
                         uint32_t box_h, int threads, bool vector_path);

}  // namespace tomekeep_bench
