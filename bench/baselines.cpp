/*
 * Produces the baseline figures the bench sets beside the core's own. A generated library is read
 * through its metadata.db to list cover files and to pick one mid-sorted book's id, a title word
 * and an author word. Those picks are bound into SQL statements rebuilt from literals found in the
 * core's code, and run_sqlite3 times each statement through the sqlite3 command-line tool. The
 * smbclient helpers write a credentials file and fetch one file to /dev/null. The libvips
 * functions time a decode plus Lanczos3 reduction against vips' thumbnail path per cover, and
 * measure covers per second over a pool of threads.
 */
#include "baselines.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <vips/vips8>

// Not part of vips8, and it needs vips.h first: its switch for the Orc path.
#include <vips/vector.h>

namespace tomekeep_bench {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Generated libraries

std::vector<std::string> generator_argv(const std::string& generator, const std::string& dir,
                                        int books, int cover_w, int cover_h) {
    // The generator and book count come first, and the covers option is added only when both sizes
    // are positive, e.g. 600 and 900 give "--covers 600x900"; the target directory is always the
    // last argument.
    std::vector<std::string> argv = {generator, "--books", std::to_string(books)};
    if (cover_w > 0 && cover_h > 0) {
        argv.push_back("--covers");
        argv.push_back(std::to_string(cover_w) + "x" + std::to_string(cover_h));
    }
    argv.push_back(dir);
    return argv;
}

namespace {

// Rows of a read-only query on a library's metadata.db, every column as text.
std::vector<std::vector<std::string>> query_rows(const fs::path& db, const char* sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* conn = nullptr;
    // A failed open can still leave a handle to release, so it is closed before returning; callers
    // get an empty result both for a missing database and for a table with no rows.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // A statement that fails to prepare yields no rows, and finalizing the null statement below is
    // a no-op in SQLite.
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                // NULL columns become empty strings, so every row holds exactly column_count
                // entries.
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

}  // namespace

std::vector<fs::path> cover_files(const fs::path& lib) {
    std::vector<fs::path> files;
    // row[0] is the book's folder relative to the library; books with no cover.jpg on disk are
    // skipped, so the list can be shorter than the book count and stays in id order.
    for (const auto& row : query_rows(lib / "metadata.db", "SELECT path FROM books ORDER BY id")) {
        const fs::path f = lib / row[0] / "cover.jpg";
        if (fs::exists(f)) files.push_back(f);
    }
    return files;
}

std::string longest_word(const std::string& title) {
    std::string best;
    std::stringstream ss(title);
    for (std::string w; ss >> w;) {
        // Punctuation is stripped from each whitespace-separated word before lengths are compared,
        // and only a strictly longer word replaces the best, so ties keep the earlier one: "The
        // Cat's Hat!" gives "Cats".
        w.erase(std::remove_if(w.begin(), w.end(),
                               [](char c) { return std::ispunct(static_cast<unsigned char>(c)); }),
                w.end());
        if (w.size() > best.size()) best = w;
    }
    // A title that is blank or made only of punctuation falls back to the whole title.
    return best.empty() ? title : best;
}

std::string first_name_part(const std::string& author_sort) {
    // Cuts at the first comma or space, so "Doe, Jane" gives "Doe"; with neither, find returns
    // npos and the whole string is kept.
    return author_sort.substr(0, author_sort.find_first_of(", "));
}

Picks picks_from_db(const fs::path& db) {
    Picks p;
    const auto rows = query_rows(db, "SELECT id, title, author_sort FROM books ORDER BY sort, id");
    if (rows.empty()) return p;
    // The middle row of the title sort: index 2 for both 5 and 4 rows, so an even count takes the
    // later of the two middles.
    const auto& mid = rows[rows.size() / 2];
    // atoll yields 0 for text that is not a number.
    p.book_id = std::atoll(mid[0].c_str());
    p.text_word = longest_word(mid[1]);
    p.author_word = first_name_part(mid[2]);
    return p;
}

// ---------------------------------------------------------------------------------------
// The core's statements

namespace {

// One piece of a statement: found in the core's code by its needles, or glue the query code
// itself adds between the pieces.
struct Piece {
    std::vector<std::string> needles;
    bool exact = false;  // glue: a literal that is exactly the first needle
};

// Joins the pieces found in the code; each "{}" placeholder and a trailing "ORDER BY x " get
// the ascending direction word, as the exports are called with desc false.
std::optional<std::string> assemble(const std::vector<SourceLiteral>& code,
                                    const std::vector<Piece>& pieces, std::string& why) {
    std::string sql;
    for (const auto& piece : pieces) {
        std::optional<SourceLiteral> lit;
        // Glue pieces need a literal whose whole text equals the first needle; other pieces go
        // through find_literal with all their needles.
        if (piece.exact) {
            const auto it = std::find_if(code.begin(), code.end(), [&](const SourceLiteral& l) {
                return l.text == piece.needles.front();
            });
            if (it != code.end()) lit = *it;
        } else {
            lit = find_literal(code, piece.needles);
        }
        if (!lit) {
            why = "no literal holds \"" + piece.needles.front() + "\"";
            return std::nullopt;
        }
        std::string text = lit->text;
        // The search resumes at the replaced spot; "ASC" holds no "{}", so nothing is replaced
        // twice, e.g. "ORDER BY b.sort {}" becomes "ORDER BY b.sort ASC".
        for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at))
            text.replace(at, 2, "ASC");
        sql += text;
    }
    const std::string folded = fold_space(sql);
    // ASC is appended only when the last ORDER BY in the folded text holds a single term and the
    // raw text ends in a space, e.g. "... ORDER BY q.sort " becomes "... ORDER BY q.sort ASC".
    const auto order = folded.rfind("ORDER BY ");
    if (order != std::string::npos && folded.find(' ', order + 9) == std::string::npos &&
        !sql.empty() && sql.back() == ' ')
        sql += "ASC";
    return sql;
}

// Wraps the word in % for a substring LIKE and passes it through sql_quote, so "Cat" becomes the
// quoted literal for %Cat%.
std::string like_value(const std::string& word) { return sql_quote("%" + word + "%"); }

}  // namespace

std::vector<BaselineQuery> baseline_queries(const std::vector<SourceLiteral>& code,
                                            const std::string& text_word,
                                            const std::string& author_word, int64_t book_id) {
    std::vector<BaselineQuery> out;
    auto add = [&](const std::string& name, const std::vector<Piece>& pieces,
                   const std::vector<std::string>& values) {
        // sql stays empty when assembly or binding fails, with why naming the step; the entry is
        // still pushed, so every named query appears in the output.
        BaselineQuery q{name, std::nullopt, ""};
        if (auto sql = assemble(code, pieces, q.why)) {
            if (auto bound = bind_inline(*sql, values))
                q.sql = *bound;
            else
                q.why = "the statement's parameters do not match";
        }
        out.push_back(q);
    };
    // The exports are called as the front end's default views call them: title order,
    // authors ascending, one general-box text, no dedicated search fields.
    add("fetch_books title",
        {{{"SELECT b.id, b.title, b.author_sort", "FROM books b"}}, {{"ORDER BY b.sort ASC"}}}, {});
    add("browse authors", {{{"FROM authors a JOIN books_authors_link", "ORDER BY a.sort"}}}, {});
    const Piece search_head{{"SELECT q.id", "FROM ("}};
    const Piece search_select{{"SELECT DISTINCT b.id", "LEFT JOIN comments c"}};
    const Piece where{{" WHERE "}, true};
    const Piece search_tail{{") q"}, true};
    const Piece order_by{{" ORDER BY "}, true};
    const Piece title_order{{"q.sort "}, true};
    // bind_inline needs as many values as the assembled statement takes, and the text search uses
    // the same pattern in every slot.
    std::vector<std::string> seven(7, like_value(text_word));
    // Pieces are joined in this order: outer select, inner select, WHERE, the condition, the close
    // of the subquery, ORDER BY, then the title term whose trailing space lets assemble finish it
    // with ASC.
    add("search text",
        {search_head,
         search_select,
         where,
         {{"(b.title LIKE ? OR a.name LIKE ?"}},
         search_tail,
         order_by,
         title_order},
        seven);
    add("search author:",
        {search_head,
         search_select,
         where,
         {{"(a.name LIKE ? OR a.sort LIKE ?)"}},
         search_tail,
         order_by,
         title_order},
        {like_value(author_word), like_value(author_word)});
    // The book id is bound as the statement's ?1.
    add("detail", {{{"LEFT JOIN comments c", "WHERE b.id = ?1 LIMIT 1"}}},
        {std::to_string(book_id)});
    return out;
}

SqliteRun run_sqlite3(const std::string& cli, const std::string& db, const std::string& sql) {
    SqliteRun run;
    // The CLI prints ".timer" figures only for statements read from its input.
    const std::string script = ".mode json\n.timer on\n" + sql + ";\n";
    const ProcessResult r = run_process({cli, "-readonly", "-batch", db}, &script);
    run.wall_ms = r.wall_ms;
    // Any text on stderr counts as failure even with exit code 0; at most 300 characters of it are
    // kept.
    if (!r.started || r.exit_code != 0 || !r.err.empty()) {
        run.error = r.started ? r.err.substr(0, 300) : "could not start";
        return run;
    }
    // ".timer on" ends the output with "Run Time: real S user S sys S".
    const auto at = r.out.rfind("Run Time: real ");
    if (at == std::string::npos) {
        run.error = "no .timer line in the output";
        return run;
    }
    // atof reads the seconds after the 15-character "Run Time: real " prefix, so "0.012" becomes
    // 12 ms.
    run.timer_ms = std::atof(r.out.c_str() + at + 15) * 1000.0;
    // Bytes printed before the timer line, i.e. the size of the JSON result.
    run.output_bytes = at;
    run.ok = true;
    return run;
}

// ---------------------------------------------------------------------------------------
// smbclient

bool write_auth_file(const fs::path& path, const std::string& user, const std::string& pass,
                     const std::string& domain) {
    // O_TRUNC replaces any earlier content, and mode 0600 applies only when the file is created
    // here.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text =
        "username = " + user + "\npassword = " + pass + "\ndomain = " + domain + "\n";
    // One write call; a short write is reported as failure.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

ProcessResult smbclient_get(const std::string& smbclient, const std::string& host,
                            const std::string& share, const fs::path& auth,
                            const std::string& path) {
    // -A reads the credentials from the auth file, and the share path is written to /dev/null so
    // only the transfer is measured; the process result is returned unchanged.
    return run_process({smbclient, "//" + host + "/" + share, "-A", auth.string(), "-c",
                        "get \"" + path + "\" /dev/null"});
}

// ---------------------------------------------------------------------------------------
// libvips

namespace {

using Clock = std::chrono::steady_clock;

// The box the core scales a cover into: the factor in single precision, the box cut to whole
// pixels, then the aspect ratio kept inside that box.
std::pair<int, int> scaled_size(int w, int h, uint32_t box_w, uint32_t box_h) {
    // Example: 1000x500 into a 300x400 box gives s = min(0.3, 0.8) = 0.3, a 300x150 box, r = 0.3
    // and a final 300x150.
    const float s = std::min(static_cast<float>(box_w) / static_cast<float>(w),
                             static_cast<float>(box_h) / static_cast<float>(h));
    // No upscaling: a cover that already fits keeps its size.
    if (s >= 1.0f) return {w, h};
    const auto tw = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(w) * s));
    const auto th = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(h) * s));
    // r is the tighter of the two truncated ratios, so both rounded sides fit the truncated box
    // with the aspect ratio kept; max(1, ...) keeps every side at least one pixel.
    const double r = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    return {std::max(1, static_cast<int>(std::lround(w * r))),
            std::max(1, static_cast<int>(std::lround(h * r)))};
}

}  // namespace

VipsFigures vips_baseline(const std::vector<fs::path>& files, uint32_t box_w, uint32_t box_h) {
    VipsFigures f;
    std::vector<std::string> blobs;
    for (const auto& p : files) {
        // Every file is read whole before any timing starts, so disk reads stay out of the
        // figures.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        blobs.push_back(ss.str());
    }
    // Nothing may be answered from libvips' operation cache: every cover is new work.
    vips_cache_set_max(0);
    std::vector<double> scale_ms, thumb_ms;
    for (const auto& blob : blobs) {
        try {
            auto t0 = Clock::now();
            // The whole image decoded into memory, then one Lanczos3 reduction straight to the
            // final size (no box-filtered pre-shrink), as the design asks of the core.
            vips::VImage img =
                vips::VImage::new_from_buffer(blob.data(), blob.size(), "").copy_memory();
            const auto [fw, fh] = scaled_size(img.width(), img.height(), box_w, box_h);
            vips::VImage out = img.reduce(
                static_cast<double>(img.width()) / fw, static_cast<double>(img.height()) / fh,
                vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
            // A size mismatch marks the run failed, but that cover's time is still recorded.
            if (out.width() != fw || out.height() != fh) f.failed = true;
            void* buf = nullptr;
            size_t len = 0;
            // The result is encoded to JPEG at quality 75 and discarded; the encode is part of the
            // scale time.
            out.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 75));
            g_free(buf);
            scale_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (len == 0) f.failed = true;

            t0 = Clock::now();
            // With no free function, the bytes stay owned by blob, and the unref below releases
            // only the wrapper.
            VipsBlob* vblob = vips_blob_new(nullptr, blob.data(), blob.size());
            // VIPS_SIZE_DOWN lets the thumbnail only shrink into the box_w by box_h box.
            vips::VImage th =
                vips::VImage::thumbnail_buffer(vblob, static_cast<int>(box_w),
                                               vips::VImage::option()
                                                   ->set("height", static_cast<int>(box_h))
                                                   ->set("size", VIPS_SIZE_DOWN));
            buf = nullptr;
            len = 0;
            th.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 75));
            g_free(buf);
            vips_area_unref(VIPS_AREA(vblob));
            thumb_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } catch (const vips::VError&) {
            // A throw skips the remaining pushes for that cover, so the two statistics can cover
            // fewer files than were given.
            f.failed = true;
        }
    }
    // Recorded so the timings can be read against the number of threads vips itself uses.
    f.concurrency = vips_concurrency_get();
    f.scale = stat_of(scale_ms);
    f.thumbnail = stat_of(thumb_ms);
    return f;
}

double vips_covers_per_s(const std::vector<fs::path>& files, uint32_t box_w, uint32_t box_h,
                         int threads, bool vector_path) {
    std::vector<std::string> blobs;
    for (const auto& p : files) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        blobs.push_back(ss.str());
    }
    if (blobs.empty()) return 0;
    vips_cache_set_max(0);
    // The Orc vector switch is process-wide; it is set for this run and put back to FALSE at the
    // end whatever was asked.
    vips_vector_set_enabled(vector_path ? TRUE : FALSE);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        // Each thread takes the next index from the shared atomic counter until it passes the end,
        // so every cover is processed exactly once across the pool.
        for (size_t i = next++; i < blobs.size(); i = next++) {
            try {
                const std::string& blob = blobs[i];
                vips::VImage img =
                    vips::VImage::new_from_buffer(blob.data(), blob.size(), "").copy_memory();
                const auto [fw, fh] = scaled_size(img.width(), img.height(), box_w, box_h);
                vips::VImage out = img.reduce(
                    static_cast<double>(img.width()) / fw, static_cast<double>(img.height()) / fh,
                    vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
                void* buf = nullptr;
                size_t len = 0;
                out.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 75));
                g_free(buf);
                if (len == 0) failed = true;
            } catch (const vips::VError&) {
                failed = true;
            }
        }
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    // threads - 1 extra threads plus the calling thread; a threads value of 1 or less runs
    // everything on the calling thread.
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    vips_vector_set_enabled(FALSE);
    // Any failure or zero elapsed time returns 0, as empty input does; otherwise e.g. 200 covers
    // in 0.5 s give 400 covers per second.
    if (failed || wall_s <= 0) return 0;
    return static_cast<double>(blobs.size()) / wall_s;
}

}  // namespace tomekeep_bench
