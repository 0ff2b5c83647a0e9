// tomekeep-bench: how long the core's exports take to answer what the front end loads, for
// libraries of real sizes, local and over SMB, beside standard tools doing the same work on
// the same files. See docs/benchmarks.md.
//
// Of the project it includes only the public header of the export layer (and the tests'
// reader of its own peak memory); the baselines call the sqlite3 CLI, libvips and smbclient.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include "baselines.h"
#include "kobo_bench.h"
#include "process.h"
#include "report.h"
#include "sql_source.h"
#include "testing/process_memory.h"

#include "tomekeep_ffi.h"

namespace fs = std::filesystem;
using namespace tomekeep_bench;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The box cover calls ask for, and the size of the generated source JPEGs.
constexpr uint32_t kCoverW = 187;
constexpr uint32_t kCoverH = 240;
constexpr int kCoverSrcW = 1000;
constexpr int kCoverSrcH = 1500;

struct Size {
    // Library size as given by --sizes; size_named turns it into a book count.
    std::string name;  // "1k"
    int books = 0;
    int runs = 0;
};

struct Options {
    bool quick = false;
    bool json = false;
    bool no_smb = false;
    bool no_covers = false;
    bool no_kobo = false;
    int runs = 0;  // 0: the default per size
    // 0 or less means the default: 12 in quick runs, 200 otherwise.
    int covers = 0;
    std::vector<std::string> sizes;
    std::string data_dir = TOMEKEEP_BENCH_DATA_DIR;
    std::string child_peak_cfg;  // internal: measure one book-list call in this process
};

void usage() {
    std::puts(
        "usage: tomekeep-bench [--quick] [--json] [--runs N] [--sizes 1k,20k,100k] [--covers N]\n"
        "                      [--no-smb] [--no-covers] [--no-kobo] [--data-dir DIR]\n"
        "  --quick     1k books, one run, 12 covers (what CI runs)\n"
        "  --json      one JSON object per figure, one per line\n"
        "  --runs N    runs per figure (default 5, 3 at 100k)\n"
        "  --sizes     library sizes to measure (default 1k,20k,100k; none: covers only)\n"
        "  --covers N  sample books with 1000x1500 covers (default 200)\n"
        "  --no-smb    local figures only\n"
        "  --no-covers no cover figures\n"
        "  --no-kobo   no device figures (upload and resolve on the stand-in Kobo)\n"
        "  --data-dir  where generated libraries are kept (default: the build folder)\n"
        "SMB figures need the test peers (TEST_PEERS=1, see bench/run.sh).");
}

// Any unknown argument, or an option that needs a value at the end of argv, yields nullopt, which
// main answers with usage and exit code 2. A non-numeric --runs or --covers reads as 0 through
// atoi and so keeps the default.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, so the loop does not see the value as an
        // option.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-smb") {
            o.no_smb = true;
        } else if (a == "--no-covers") {
            o.no_covers = true;
        } else if (a == "--no-kobo") {
            o.no_kobo = true;
        } else if (a == "--runs" || a == "--covers" || a == "--sizes" || a == "--data-dir" ||
                   a == "--child-peak") {
            auto v = value();
            if (!v) return std::nullopt;
            if (a == "--runs") o.runs = std::atoi(v->c_str());
            if (a == "--covers") o.covers = std::atoi(v->c_str());
            if (a == "--data-dir") o.data_dir = *v;
            if (a == "--child-peak") o.child_peak_cfg = *v;
            // "1k,20k" gives {"1k","20k"}. An empty value or exactly "none" becomes {"none"},
            // which is cleared below to mean no libraries, only covers. A repeated --sizes
            // appends.
            if (a == "--sizes") {
                std::stringstream ss(*v);
                std::string s;
                while (std::getline(ss, s, ',')) o.sizes.push_back(s);
                if (o.sizes.empty() || o.sizes == std::vector<std::string>{"none"})
                    o.sizes = {"none"};
            }
        } else {
            return std::nullopt;
        }
    }
    // Empty means the default sizes: only 1k in quick runs, otherwise 1k, 20k and 100k.
    if (o.sizes == std::vector<std::string>{"none"})
        o.sizes.clear();
    else if (o.sizes.empty())
        o.sizes = o.quick ? std::vector<std::string>{"1k"}
                          : std::vector<std::string>{"1k", "20k", "100k"};
    if (o.covers <= 0) o.covers = o.quick ? 12 : 200;
    // A quick run does one run per figure unless --runs was given.
    if (o.quick && o.runs <= 0) o.runs = 1;
    return o;
}

// A trailing k multiplies by 1000: "20k" gives 20000 books, "500" gives 500, and a name atoi reads
// as 0 or less is rejected. Runs come from --runs, else 3 at 100,000 books or more, else 5.
std::optional<Size> size_named(const std::string& name, const Options& o) {
    int books = 0;
    if (!name.empty() && name.back() == 'k')
        books = std::atoi(name.c_str()) * 1000;
    else
        books = std::atoi(name.c_str());
    if (books <= 0) return std::nullopt;
    const int runs = o.runs > 0 ? o.runs : (books >= 100000 ? 3 : 5);
    return Size{name, books, runs};
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without a newline, npos keeps the whole string.
std::string first_line(const std::string& s) {
    const auto nl = s.find('\n');
    return s.substr(0, nl);
}

// The cores this process may run on (taskset and cgroups included), not all the machine has.
unsigned usable_cores() {
    // Counts the CPUs in this process's affinity mask, falling back to hardware_concurrency if
    // sched_getaffinity fails.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// FNV-1a of a file: enough to tell that the generator binary changed.
std::string file_fingerprint(const std::string& path) {
    const std::string bytes = read_file(path);
    // The 64-bit FNV-1a offset basis and prime; the hash is printed as 16 hex digits.
    uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// ---------------------------------------------------------------------------------------
// Run state

struct Bench {
    Options opt;
    Report report;
    fs::path work;       // private temporary folder of this run
    fs::path data_home;  // XDG_DATA_HOME given to the core
    int failures = 0;    // calls that answered an error or an empty cover, missing tools
    // True only with TEST_PEERS=1 and without --no-smb.
    bool smb = false;
    std::string smb_host, smb_share, smb_user, smb_pass, smb_domain;
    fs::path smb_dir;
    fs::path auth_file;
    std::string sqlite3_cli;
    std::string smbclient;
    // Literals of the core's query code, read once in main; baseline_queries builds the sqlite3
    // statements from them.
    std::vector<SourceLiteral> query_code;
    // Numbers the data folders data-0, data-1, ...; none is ever reused.
    int data_home_seq = 0;

    explicit Bench(const Options& o) : opt(o), report(o.json) {}

    void fail(const std::string& what) {
        ++failures;
        std::cerr << "FAILED: " << what << '\n';
    }

    // A new, empty core data folder: the core reads XDG_DATA_HOME on every call. Only
    // called while no export is running.
    void fresh_data_home() {
        data_home = work / ("data-" + std::to_string(data_home_seq++));
        fs::create_directories(data_home);
        // Overwrites the variable, so every later export call in this process uses the new folder.
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    }
    // Where the core keeps its copy of an SMB library's metadata.db in the current data folder;
    // after fresh_data_home this points into the new, empty folder.
    fs::path saved_copy() const { return data_home / "tomekeep" / "smb-metadata.db"; }
};

// ---------------------------------------------------------------------------------------
// Generated libraries

std::string generator_path() { return TOMEKEEP_BENCH_GENERATOR; }

// A library of `books` books in data_dir/name, made by the project's generator and made
// again only when the generator binary or the request changes.
std::optional<fs::path> ensure_library(Bench& b, const std::string& name, int books, int cover_w,
                                       int cover_h) {
    // The stamp holds the generator's fingerprint followed by its full argument list. A different
    // book count, cover size or generator binary therefore fails the comparison and rebuilds the
    // library.
    const std::string gen = generator_path();
    if (gen.empty() || !fs::exists(gen)) {
        b.report.warn("library generator not built: no generated libraries");
        return std::nullopt;
    }
    const fs::path dir = fs::path(b.opt.data_dir) / name;
    const fs::path stamp = fs::path(b.opt.data_dir) / (name + ".stamp");
    std::vector<std::string> argv = generator_argv(gen, dir.string(), books, cover_w, cover_h);
    std::string want = file_fingerprint(gen);
    for (const auto& a : argv) want += " " + a;
    if (fs::exists(dir / "metadata.db") && fs::exists(stamp) && read_file(stamp) == want)
        return dir;

    // Old library and stamp are removed first, and the stamp is written only after a successful
    // run, so a failed generation never leaves a stamp behind.
    fs::create_directories(b.opt.data_dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(stamp, ec);
    const auto t0 = Clock::now();
    const ProcessResult r = run_process(argv);
    if (r.exit_code != 0 || !fs::exists(dir / "metadata.db")) {
        b.fail("library generator for " + name + ": " + first_line(r.err));
        return std::nullopt;
    }
    std::ofstream(stamp, std::ios::binary) << want;
    b.report.note("generated " + name + " (" + std::to_string(books) + " books) in " +
                  fmt_ms(ms_since(t0)));
    return dir;
}

// Copies into the share what an SMB figure reads: metadata.db alone for the query figures,
// the whole library for the covers. Files end readable by the share's user.
bool stage_on_share(Bench& b, const fs::path& lib, const std::string& folder, bool whole) {
    // The destination is emptied first, so no file of an earlier staging remains. Copy errors
    // count a failure; errors of the permission walk are ignored.
    const fs::path dest = b.smb_dir / folder;
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest, ec);
    if (whole)
        fs::copy(lib, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    else
        fs::copy_file(lib / "metadata.db", dest / "metadata.db",
                      fs::copy_options::overwrite_existing, ec);
    if (ec) {
        b.fail("copying " + lib.string() + " to the share: " + ec.message());
        return false;
    }
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
    }
    // The walk above skips the root itself, so its mode is set here.
    chmod(dest.c_str(), 0755);
    return true;
}

// ---------------------------------------------------------------------------------------
// Library configurations

// Per export figure ("fetch_books title") and path ("fresh", "fresh.query", ...): its stats.
using Medians = std::map<std::string, std::map<std::string, Stat>>;

// diag "1" goes into every benchmark config; timed_call reads tomekeep_last_diag after each call
// to learn the path and phase times.
json local_cfg(const fs::path& dir) {
    return {{"source", "local"}, {"local_dir", dir.string()}, {"diag", "1"}};
}

json smb_cfg(const Bench& b, const std::string& folder) {
    // local_dir is empty for SMB; the credentials travel inside the config JSON.
    return {{"source", "smb"},      {"local_dir", ""},        {"host", b.smb_host},
            {"share", b.smb_share}, {"remote_dir", folder},   {"user", b.smb_user},
            {"pass", b.smb_pass},   {"domain", b.smb_domain}, {"diag", "1"}};
}

// ---------------------------------------------------------------------------------------
// Export calls, timed as the front end makes them: call, copy the text, release it.

struct CallResult {
    double ms = 0;
    std::string text;
    bool ok = false;
    json diag;
};

// The timed part covers the call, the copy of its text and the free, as the front end does; the
// diagnostics are read after the clock stops. A null answer becomes empty text and counts as not
// ok.
CallResult timed_call(const std::function<char*()>& call) {
    CallResult r;
    const auto t0 = Clock::now();
    char* p = call();
    r.text = p ? std::string(p) : std::string();
    tomekeep_string_free(p);
    r.ms = ms_since(t0);
    // ok only when the envelope begins with {"ok": exactly.
    r.ok = r.text.rfind("{\"ok\":", 0) == 0;
    char* d = tomekeep_last_diag();
    const json env = json::parse(d ? d : "{}", nullptr, false);
    tomekeep_string_free(d);
    // The "ok" member of the last diagnostics envelope, left null when there is none.
    if (env.is_object() && env.contains("ok")) r.diag = env["ok"];
    return r;
}

std::string error_of(const std::string& envelope) {
    const json j = json::parse(envelope, nullptr, false);
    // The error string of an error envelope, else the first 200 characters of whatever came back.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
    return envelope.substr(0, 200);
}

// Which way the bytes came, as the diagnostics object tells it.
std::string diag_path(const json& d) {
    // Checked in this order: cached gives hit, copy_hit gives copy, copy_stale gives stale-copy,
    // anything else fresh; a non-object gives "?". The first three names are the path names
    // bench_queries asks for.
    if (!d.is_object()) return "?";
    if (d.value("cached", false)) return "hit";
    if (d.value("copy_hit", false)) return "copy";
    if (d.value("copy_stale", false)) return "stale-copy";
    return "fresh";
}

double diag_ms(const json& d, const char* key) {
    // Missing or non-numeric members read as 0, so the fetch sum below also works when the call
    // had only one fetch.
    return d.is_object() && d.contains(key) && d[key].is_number() ? d[key].get<double>() : 0.0;
}

struct Query {
    std::string name;  // "fetch_books title"
    std::function<char*(const char* cfg)> call;
};

struct PathFigures {
    // Per run: whole call time, fetch1 + fetch2, open time and query time from the diagnostics.
    std::vector<double> ms, fetch, open, query;
    // Envelope size of the last run only.
    size_t envelope = 0;
};

// Times every query by every path of one library, the runs of one path interleaved with the
// others. Returns per query the figures of each path ("fresh", "fresh.query", "fresh.fetch",
// ...) for the ratios.
Medians bench_queries(Bench& b, const Size& size, const std::string& source, const json& base_cfg,
                      const std::vector<Query>& queries) {
    Medians medians;
    // Every source gets fresh and hit; only SMB adds copy.
    std::vector<std::string> paths = {"fresh", "hit"};
    if (source == "smb") paths.push_back("copy");
    // Static, so the key stays unique across all sizes and queries of this process.
    static int nonce = 0;
    for (const auto& q : queries) {
        std::map<std::string, PathFigures> figs;
        // Runs outer and paths inner: each run does fresh, hit and (SMB) copy in turn. Whether the
        // core actually took the asked path is checked against its diagnostics below.
        for (int run = 0; run < size.runs; ++run) {
            for (const auto& path : paths) {
                json cfg = base_cfg;
                // hit sends the base config unchanged.
                if (path == "fresh") cfg["fresh"] = "1";
                // A member the core does not read changes the byte cache's key without
                // asking for a fresh read: an SMB library then opens from its saved copy.
                if (path == "copy") cfg["bench_key"] = std::to_string(++nonce);
                const std::string cfg_text = cfg.dump();
                CallResult r = timed_call([&] { return q.call(cfg_text.c_str()); });
                // The first error ends this library and source: remaining queries and runs get no
                // figures, and the medians gathered so far are returned.
                if (!r.ok) {
                    b.fail(size.name + " " + source + " " + q.name + " " + path + ": " +
                           error_of(r.text));
                    return medians;
                }
                const std::string got = diag_path(r.diag);
                // A mismatch only warns; the timing is still filed under the path that was asked
                // for.
                if (got != path)
                    b.report.warn(size.name + " " + source + " " + q.name + ": asked for path " +
                                  path + ", the core took " + got);
                auto& f = figs[path];
                f.ms.push_back(r.ms);
                f.fetch.push_back(diag_ms(r.diag, "fetch1_ms") + diag_ms(r.diag, "fetch2_ms"));
                f.open.push_back(diag_ms(r.diag, "open_ms"));
                f.query.push_back(diag_ms(r.diag, "query_ms"));
                f.envelope = r.text.size();
            }
        }
        // Stores path, path.query and path.fetch. sqlite3_baselines reads the path and fresh.query
        // entries, smbclient_baseline reads fresh.fetch.
        for (const auto& path : paths) {
            const auto& f = figs[path];
            const Stat s = stat_of(f.ms);
            medians[q.name][path] = s;
            medians[q.name][path + ".query"] = stat_of(f.query);
            medians[q.name][path + ".fetch"] = stat_of(f.fetch);
            b.report.export_figure({{"size", size.name},
                                    {"source", source},
                                    {"call", q.name},
                                    {"path", path},
                                    {"runs", s.n},
                                    {"median_ms", s.median},
                                    {"min_ms", s.min},
                                    {"envelope_bytes", f.envelope},
                                    {"fetch_ms", stat_of(f.fetch).median},
                                    {"open_ms", stat_of(f.open).median},
                                    {"query_ms", stat_of(f.query).median}});
        }
    }
    return medians;
}

// The book paths of a book list, exactly as the rows give them: what a cover call takes.
std::vector<std::string> paths_from_rows(const std::string& envelope) {
    std::vector<std::string> paths;
    const json j = json::parse(envelope, nullptr, false);
    // Anything but an "ok" array gives no paths, which covers_section counts as a failure.
    if (!j.is_object() || !j.contains("ok") || !j["ok"].is_array()) return paths;
    for (const auto& r : j["ok"])
        if (r.contains("path") && r["path"].is_string()) paths.push_back(r["path"]);
    return paths;
}

// What the front end asks of a library: the book list by title, the authors, a search in
// the general box (plain text and "author:"), one book's details.
std::vector<Query> make_queries(const Picks& p) {
    // The search parameters are built once and captured by value, so the lambdas keep them after
    // this function returns. Example: author_word "Smith" gives {"query":"author:Smith"}.
    const std::string text_params = json{{"query", p.text_word}}.dump();
    const std::string author_params = json{{"query", "author:" + p.author_word}}.dump();
    const int64_t id = p.book_id;
    return {
        {"fetch_books title",
         [](const char* c) { return tomekeep_fetch_books(c, "", false, false, false); }},
        {"browse authors",
         [](const char* c) { return tomekeep_browse(c, "authors", false, false); }},
        {"search text",
         [text_params](const char* c) { return tomekeep_search(c, text_params.c_str()); }},
        {"search author:",
         [author_params](const char* c) { return tomekeep_search(c, author_params.c_str()); }},
        {"detail", [id](const char* c) { return tomekeep_detail(c, id); }},
    };
}

// ---------------------------------------------------------------------------------------
// Covers

struct CoverPass {
    std::vector<double> per_cover_ms;
    double wall_ms = 0;
    int empty = 0;
    size_t bytes = 0;
};

// threads workers, the calling thread being one, take indices from a shared atomic counter. Each
// slot of ms and sizes is written by only the thread that took its index, and all are joined
// before reading, so no lock is needed. With threads 1 no thread is started.
CoverPass cover_pass(const std::string& cfg, const std::vector<std::string>& paths, int threads,
                     uint32_t box_w = kCoverW, uint32_t box_h = kCoverH) {
    CoverPass pass;
    std::vector<double> ms(paths.size());
    std::vector<size_t> sizes(paths.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // next++ hands each index to exactly one worker; a worker stops at the first index past
        // the end.
        for (size_t i = next++; i < paths.size(); i = next++) {
            const auto t0 = Clock::now();
            const TomekeepBytes got = tomekeep_cover(cfg.c_str(), paths[i].c_str(), box_w, box_h);
            // Copied and then freed as the front end does, inside the timing; a result of length 0
            // counts as an empty cover.
            std::vector<uint8_t> copy(got.data, got.data + got.len);
            tomekeep_bytes_free(got.data, got.len);
            ms[i] = ms_since(t0);
            sizes[i] = copy.size();
        }
    };
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    pass.wall_ms = ms_since(t0);
    pass.per_cover_ms = ms;
    for (const size_t s : sizes) {
        if (s == 0) ++pass.empty;
        pass.bytes += s;
    }
    return pass;
}

// Warm covers per second six at once, per source, for the comparison with libvips alone.
std::map<std::string, double> g_six_warm_per_s;

// Covers cold (empty core data folder) and warm, one at a time and six at once; returns the
// per-cover medians one at a time, cold and warm.
std::pair<double, double> bench_covers(Bench& b, const std::string& source, const std::string& cfg,
                                       const std::vector<std::string>& paths) {
    // For each thread count a new empty data folder makes the first pass cold, and the second pass
    // warm on the same folder. The single-thread cold and warm per-cover medians are returned.
    double cold1 = 0, warm1 = 0, covers_per_s_1 = 0, covers_per_s_6 = 0;
    for (const int threads : {1, 6}) {
        b.fresh_data_home();
        for (const char* state : {"cold", "warm"}) {
            const CoverPass pass = cover_pass(cfg, paths, threads);
            if (pass.empty > 0)
                b.fail(source + " covers " + state + " x" + std::to_string(threads) + ": " +
                       std::to_string(pass.empty) + " of " + std::to_string(paths.size()) +
                       " empty");
            const Stat s = stat_of(pass.per_cover_ms);
            // Covers over wall time: 200 covers in 4000 ms give 50 covers/s.
            const double per_s = pass.wall_ms > 0 ? paths.size() * 1000.0 / pass.wall_ms : 0;
            const double wall_per_cover = pass.wall_ms / static_cast<double>(paths.size());
            if (threads == 1 && std::string(state) == "cold") cold1 = s.median;
            if (threads == 1 && std::string(state) == "warm") warm1 = s.median;
            if (std::string(state) == "warm")
                (threads == 1 ? covers_per_s_1 : covers_per_s_6) = per_s;
            if (std::string(state) == "warm" && threads != 1) g_six_warm_per_s[source] = per_s;
            char line[200];
            std::snprintf(
                line, sizeof line,
                "%-6s %-4s x%d  per cover median %9s  min %9s  wall/cover %9s  %7.1f covers/s  avg "
                "%s",
                source.c_str(), state, threads, fmt_ms(s.median).c_str(), fmt_ms(s.min).c_str(),
                fmt_ms(wall_per_cover).c_str(), per_s,
                fmt_bytes(paths.empty() ? 0.0 : double(pass.bytes) / paths.size()).c_str());
            b.report.other({{"kind", "cover"},
                            {"source", source},
                            {"state", state},
                            {"threads", threads},
                            {"covers", paths.size()},
                            {"median_ms", s.median},
                            {"min_ms", s.min},
                            {"wall_ms", pass.wall_ms},
                            {"covers_per_s", per_s},
                            {"empty", pass.empty}},
                           line);
        }
    }
    // The same warm pass without a box: the fetch and copy alone, so that the difference to
    // the warm figure is what the scaling costs inside the core.
    {
        // Runs on the data folder left by the six-thread round after its warm pass, so it is warm
        // too; a 0 by 0 box asks for the unscaled cover.
        const CoverPass pass = cover_pass(cfg, paths, 1, 0, 0);
        const Stat s = stat_of(pass.per_cover_ms);
        char line[200];
        std::snprintf(line, sizeof line,
                      "%-6s warm x1 unscaled (fetch + copy only)  per cover median %9s  min %9s",
                      source.c_str(), fmt_ms(s.median).c_str(), fmt_ms(s.min).c_str());
        b.report.other({{"kind", "cover"},
                        {"source", source},
                        {"state", "warm-unscaled"},
                        {"threads", 1},
                        {"covers", paths.size()},
                        {"median_ms", s.median},
                        {"min_ms", s.min}},
                       line);
    }
    // Warm covers/s six at once ÷ one at a time: 50 against 140 gives 2.8. The 2.5 target applies
    // only with at least four usable cores.
    json six{{"source", source},
             {"name", "covers/s six at once ÷ one at a time (warm)"},
             {"value", covers_per_s_1 > 0 ? covers_per_s_6 / covers_per_s_1 : 0}};
    if (usable_cores() >= 4)
        six["at_least"] = 2.5;
    else
        six["note"] = "fewer than four cores: no target";
    b.report.ratio(six);
    return {cold1, warm1};
}

// ---------------------------------------------------------------------------------------
// Peak memory of one book-list call, in a process of its own

int child_peak(const std::string& cfg) {
    // Runs alone in a child process started with --child-peak, so the peak RSS holds one book-list
    // call plus the startup main does before it, libvips initialisation included. It prints the
    // envelope size and the peak in KiB, and exits 0 only when the call succeeded and a peak was
    // read.
    char* p = tomekeep_fetch_books(cfg.c_str(), "", false, false, false);
    const std::string text = p ? p : "";
    tomekeep_string_free(p);
    const bool ok = text.rfind("{\"ok\":", 0) == 0;
    const long hwm_kib = tomekeep_testing::peak_rss_kib();
    std::printf("%zu %ld\n", text.size(), hwm_kib);
    return ok && hwm_kib > 0 ? 0 : 1;
}

void bench_peak_memory(Bench& b, const Size& size, const fs::path& lib) {
    json cfg = local_cfg(lib);
    cfg["fresh"] = "1";
    // Starts this same binary again, fresh read requested, and parses the two numbers from its
    // output.
    const ProcessResult r = run_process({"/proc/self/exe", "--child-peak", cfg.dump()});
    size_t envelope = 0;
    long maxrss = 0;
    if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%zu %ld", &envelope, &maxrss) != 2) {
        b.fail("peak memory child for " + size.name + ": " + first_line(r.err + r.out));
        return;
    }
    const double db = static_cast<double>(fs::file_size(lib / "metadata.db"));
    // KiB to bytes.
    const double rss = maxrss * 1024.0;
    char line[200];
    std::snprintf(
        line, sizeof line, "peak RSS of one book-list call %s   metadata.db %s   envelope %s",
        fmt_bytes(rss).c_str(), fmt_bytes(db).c_str(), fmt_bytes(double(envelope)).c_str());
    b.report.other({{"kind", "memory"},
                    {"size", size.name},
                    {"maxrss_bytes", rss},
                    {"db_bytes", db},
                    {"envelope_bytes", envelope}},
                   line);
    // Example: RSS 450 MB with a 100 MB database and a 50 MB envelope gives 3.0, within the 4.0
    // limit set from 100,000 books.
    json ratio{{"size", size.name},
               {"source", "local"},
               {"name", "peak RSS ÷ (metadata.db + envelope)"},
               {"value", rss / (db + double(envelope))}};
    if (size.books >= 100000) ratio["at_most"] = 4.0;
    b.report.ratio(ratio);
}

// ---------------------------------------------------------------------------------------
// Machine facts

void print_facts(Bench& b) {
    const std::string build_type = TOMEKEEP_BENCH_BUILD_TYPE;
    // The build's own flag, turned on as well when the compiler reports ASan or TSan.
    bool sanitized = TOMEKEEP_BENCH_SANITIZED;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    sanitized = true;
#endif
    b.report.fact("cores", usable_cores());
    {
        // Other work on the machine moves every figure: say how busy it was at the start.
        std::stringstream ss(read_file("/proc/loadavg"));
        std::string one, five, fifteen;
        ss >> one >> five >> fifteen;
        b.report.fact("load average", one + " " + five + " " + fifteen);
    }
    b.report.fact("build type", build_type.empty() ? "(none)" : build_type);
    b.report.fact("sanitizers", sanitized ? "on" : "off");
    b.report.fact("SQLite", std::string(sqlite3_libversion()));
    b.report.fact("libvips", std::string(vips_version_string()));
    std::string samba = "(not found)";
    // The first of smbd and smbclient that answers --version gives the first line of its output.
    for (const char* tool : {"smbd", "smbclient"}) {
        if (auto p = find_program(tool)) {
            const ProcessResult r = run_process({*p, "--version"});
            if (r.exit_code == 0) {
                samba = first_line(r.out) + " (" + tool + ")";
                break;
            }
        }
    }
    b.report.fact("Samba", samba);
    b.report.fact("mode", b.opt.quick ? "quick" : "full");
    // Both build warnings only warn; the run does not fail for them.
    if (build_type != "Release")
        b.report.warn("build type is '" + build_type +
                      "', not Release: figures are not comparable");
    if (sanitized) b.report.warn("built with sanitizers: figures are not comparable");
}

// The sqlite3 CLI running the core's own statements on the file the core read, beside the
// export figures of the same library.
void sqlite3_baselines(Bench& b, const Size& size, const std::string& source,
                       const fs::path& db_file, const Picks& picks, Medians& medians) {
    // For each of the core's statements: no statement counts as a failure; the first failing
    // sqlite3 run stops that statement's runs; with no successful run nothing is reported.
    for (const auto& bq :
         baseline_queries(b.query_code, picks.text_word, picks.author_word, picks.book_id)) {
        if (!bq.sql) {  // the baseline cannot run: as good as a missing tool
            b.fail("no statement found in core/src/db for " + bq.name + ": " + bq.why);
            continue;
        }
        std::vector<double> whole, timer;
        size_t out_bytes = 0;
        for (int run = 0; run < size.runs; ++run) {
            const SqliteRun r = run_sqlite3(b.sqlite3_cli, db_file.string(), *bq.sql);
            if (!r.ok) {
                b.fail("sqlite3 " + bq.name + ": " + r.error);
                break;
            }
            whole.push_back(r.wall_ms);
            timer.push_back(r.timer_ms);
            out_bytes = r.output_bytes;
        }
        if (whole.empty()) continue;
        const Stat w = stat_of(whole), t = stat_of(timer);
        b.report.baseline_figure({{"size", size.name},
                                  {"source", source},
                                  {"tool", "sqlite3"},
                                  {"what", bq.name},
                                  {"runs", w.n},
                                  {"median_ms", w.median},
                                  {"min_ms", w.min},
                                  {"timer_ms", t.median},
                                  {"output_bytes", out_bytes}});
        // Stored in the caller's map, so for a local library it ends in local_medians, where
        // calibredb_peer looks for "sqlite3 fetch_books title".
        medians["sqlite3 " + bq.name]["whole"] = w;
        const auto found = medians.find(bq.name);
        // Only statements named like an export figure get ratios.
        if (found == medians.end()) continue;
        const auto& m = found->second;
        const bool big = size.books >= 20000 && source == "local";
        const bool biggest = size.books >= 100000 && source == "local";
        for (const std::string path : {"fresh", "hit", "copy"}) {
            if (!m.count(path)) continue;
            // Core median of the path ÷ sqlite3 whole run: 30 ms against 25 ms gives 1.2.
            json r{{"size", size.name},
                   {"source", source},
                   {"name", bq.name + " " + path + " ÷ sqlite3 whole run"},
                   {"value", m.at(path).median / w.median}};
            // Limits only for local libraries: the book list fresh 1.5 and hit 1.2 from 20,000
            // books, search text and browse authors fresh 1.5 from 100,000.
            if (bq.name == "fetch_books title" && big && path == "fresh") r["at_most"] = 1.5;
            if (bq.name == "fetch_books title" && big && path == "hit") r["at_most"] = 1.2;
            if ((bq.name == "search text" || bq.name == "browse authors") && biggest &&
                path == "fresh")
                r["at_most"] = 1.5;
            b.report.ratio(r);
        }
        // The core's own query time ÷ the CLI's .timer real time, without limit.
        if (m.count("fresh.query") && t.median > 0)
            b.report.ratio({{"size", size.name},
                            {"source", source},
                            {"name", bq.name + " query_ms ÷ sqlite3 .timer"},
                            {"value", m.at("fresh.query").median / t.median}});
    }
}

// smbclient fetching the same metadata.db, against the core's fresh SMB fetch.
void smbclient_baseline(Bench& b, const Size& size, double db_bytes, Medians& medians) {
    const std::string source = "smb";
    std::vector<double> whole;
    for (int run = 0; run < size.runs; ++run) {
        // Same relative path under the share that stage_on_share gave this size.
        const ProcessResult r = smbclient_get(b.smbclient, b.smb_host, b.smb_share, b.auth_file,
                                              "bench-" + size.name + "/metadata.db");
        if (r.exit_code != 0) {
            b.fail("smbclient get: " + first_line(r.err + r.out));
            break;
        }
        whole.push_back(r.wall_ms);
    }
    if (!whole.empty()) {
        const Stat w = stat_of(whole);
        // 50 MiB fetched in 500 ms gives 100 MiB/s.
        const double mib = db_bytes / (1024.0 * 1024);
        b.report.baseline_figure({{"size", size.name},
                                  {"source", source},
                                  {"tool", "smbclient"},
                                  {"what", "get metadata.db"},
                                  {"runs", w.n},
                                  {"median_ms", w.median},
                                  {"min_ms", w.min},
                                  {"mib_per_s", mib * 1000 / w.median}});
        if (medians.count("fetch_books title") &&
            medians["fetch_books title"].count("fresh.fetch")) {
            const double core_ms = medians["fetch_books title"]["fresh.fetch"].median;
            // smbclient time ÷ core fetch time equals core throughput ÷ smbclient throughput; the
            // 0.8 floor applies only to databases of 50e6 bytes or more.
            json r{{"size", size.name},
                   {"source", source},
                   {"name", "fresh SMB fetch throughput ÷ smbclient get"},
                   {"value", core_ms > 0 ? w.median / core_ms : 0}};
            if (db_bytes >= 50e6) r["at_least"] = 0.8;
            b.report.ratio(r);
        }
    }
}

// Calibre's own listing of the same library, when Calibre happens to be installed.
void calibredb_peer(Bench& b, const Size& size, const fs::path& lib, Medians& local) {
    // Only in full runs and only for sizes from 20,000 up to but not including 100,000 books. An
    // absent calibredb is skipped silently, and a failing run stops the runs without counting a
    // failure.
    if (b.opt.quick || size.books < 20000 || size.books >= 100000) return;
    if (auto calibredb = find_program("calibredb")) {
        std::vector<double> whole;
        for (int run = 0; run < size.runs; ++run) {
            const ProcessResult r =
                run_process({*calibredb, "list", "--for-machine", "--library-path", lib.string()});
            if (r.exit_code != 0) break;
            whole.push_back(r.wall_ms);
        }
        if (!whole.empty()) {
            const Stat w = stat_of(whole);
            b.report.baseline_figure({{"size", size.name},
                                      {"source", "local"},
                                      {"tool", "calibredb"},
                                      {"what", "list --for-machine"},
                                      {"runs", w.n},
                                      {"median_ms", w.median},
                                      {"min_ms", w.min}});
            const auto cli = local.find("sqlite3 fetch_books title");
            if (cli != local.end() && cli->second.count("whole") &&
                cli->second.at("whole").median > 0)
                b.report.ratio({{"size", size.name},
                                {"source", "local"},
                                {"name", "calibredb list ÷ sqlite3 whole run (book list)"},
                                {"value", w.median / cli->second.at("whole").median}});
        }
    }
}

// Covers: 1000x1500 JPEGs in the box the front end asks for, beside libvips alone.
void covers_section(Bench& b) {
    // A library named after the cover count, each book with a 1000x1500 cover; for SMB the whole
    // folder is staged, covers included.
    const auto covers_lib = ensure_library(b, "covers-" + std::to_string(b.opt.covers),
                                           b.opt.covers, kCoverSrcW, kCoverSrcH);
    if (!covers_lib) return;
    b.report.heading("covers " + std::to_string(kCoverW) + "x" + std::to_string(kCoverH) +
                     " from " + std::to_string(kCoverSrcW) + "x" + std::to_string(kCoverSrcH) +
                     " JPEG");
    std::vector<std::pair<std::string, std::pair<double, double>>> core_covers;  // cold, warm
    std::vector<std::pair<std::string, json>> cover_sources = {{"local", local_cfg(*covers_lib)}};
    const std::string share_folder = "bench-covers";
    if (b.smb && stage_on_share(b, *covers_lib, share_folder, true))
        cover_sources.push_back({"smb", smb_cfg(b, share_folder)});
    for (auto& [source, cfg] : cover_sources) {
        // The book list and the cover calls use this config without the diag member.
        json list_cfg = cfg;
        list_cfg.erase("diag");
        const std::string lc = list_cfg.dump();
        const CallResult rows =
            timed_call([&] { return tomekeep_fetch_books(lc.c_str(), "", false, false, false); });
        const auto paths = rows.ok ? paths_from_rows(rows.text) : std::vector<std::string>{};
        if (paths.empty()) {
            b.fail(source + " covers library book list: " + error_of(rows.text));
            continue;
        }
        core_covers.push_back({source, bench_covers(b, source, lc, paths)});
    }
    // After the core's covers, so that both run with the libvips settings the core chose.
    const VipsFigures vips = vips_baseline(cover_files(*covers_lib), kCoverW, kCoverH);
    if (vips.failed) b.fail("libvips baseline could not scale a sample cover");
    b.report.fact("libvips concurrency", vips.concurrency);
    b.report.baseline_figure({{"source", "local"},
                              {"tool", "libvips"},
                              {"what", "decode + Lanczos3 + JPEG Q75"},
                              {"runs", vips.scale.n},
                              {"median_ms", vips.scale.median},
                              {"min_ms", vips.scale.min}});
    b.report.baseline_figure({{"source", "local"},
                              {"tool", "libvips"},
                              {"what", "thumbnail_buffer (informative)"},
                              {"runs", vips.thumbnail.n},
                              {"median_ms", vips.thumbnail.median},
                              {"min_ms", vips.thumbnail.min}});
    // The core turns libvips' Orc vector path off (liborc frees compiled code without its
    // lock, which crashes covers scaled at once). What that costs libvips alone, one at a
    // time (the only safe way with the path on), and libvips six at once with the core's
    // setting beside the core six at once.
    const auto files = cover_files(*covers_lib);
    // Three rates: Orc on one thread only, Orc off one thread, Orc off six threads.
    const double orc_on = vips_covers_per_s(files, kCoverW, kCoverH, 1, true);
    const double orc_off = vips_covers_per_s(files, kCoverW, kCoverH, 1, false);
    const double six_off = vips_covers_per_s(files, kCoverW, kCoverH, 6, false);
    if (orc_on <= 0 || orc_off <= 0 || six_off <= 0) b.fail("libvips could not scale the covers");
    for (const auto& [what, rate] : {std::pair{"libvips x1, Orc path on", orc_on},
                                     std::pair{"libvips x1, Orc path off (the core's)", orc_off},
                                     std::pair{"libvips x6, Orc path off (the core's)", six_off}}) {
        char line[160];
        std::snprintf(line, sizeof line, "%-40s %7.1f covers/s", what, rate);
        b.report.other(
            {{"kind", "cover"}, {"tool", "libvips"}, {"what", what}, {"covers_per_s", rate}}, line);
    }
    if (orc_on > 0)
        b.report.ratio({{"source", "local"},
                        {"name", "libvips x1 covers/s, Orc path off ÷ on"},
                        {"value", orc_off / orc_on}});
    // A zero six-thread libvips rate skips every source.
    for (const auto& [source, rate] : g_six_warm_per_s) {
        if (six_off <= 0) break;
        b.report.ratio({{"source", source},
                        {"name", "core six at once ÷ libvips six at once, same setting (covers/s)"},
                        {"value", rate / six_off}});
    }
    for (const auto& [source, cw] : core_covers) {
        const auto [cold, warm] = cw;
        // A zero libvips per-cover median skips all three ratios for every source.
        if (vips.scale.median <= 0) break;
        b.report.ratio({{"source", source},
                        {"name", "cover cold one at a time ÷ libvips"},
                        {"value", cold / vips.scale.median},
                        {"at_most", 1.2}});
        b.report.ratio({{"source", source},
                        {"name", "cover warm one at a time ÷ libvips"},
                        {"value", warm / vips.scale.median},
                        {"at_most", 1.2}});
        b.report.ratio({{"source", source},
                        {"name", "cover warm ÷ cold"},
                        {"value", cold > 0 ? warm / cold : 0}});
    }
}

}  // namespace

// Order matters: options, then SIGPIPE, then libvips, then the child peak mode, which returns
// before any folder, fact or figure. Only then the temporary folder and the first data folder are
// made, ahead of any export call. Exit codes: 2 for bad options, 1 for any failure, 0 otherwise.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a tool that exits early must not end the bench
    if (VIPS_INIT(argv[0]) != 0) {
        std::cerr << "libvips failed to start\n";
        return 1;
    }
    if (!options->child_peak_cfg.empty()) return child_peak(options->child_peak_cfg);
    const auto started = Clock::now();
    Bench b(*options);
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the created folder.
    char tmpl[] = "/tmp/tomekeep-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::cerr << "cannot make a temporary folder\n";
        return 1;
    }
    b.work = tmpl;
    b.fresh_data_home();

    print_facts(b);

    // Tools the baselines need; a missing one fails the run.
    if (auto p = find_program("sqlite3"))
        b.sqlite3_cli = *p;
    else
        b.fail("baseline tool missing: sqlite3");
    const char* peers = std::getenv("TEST_PEERS");
    b.smb = !b.opt.no_smb && peers && std::string(peers) == "1";
    if (b.smb) {
        if (auto p = find_program("smbclient"))
            b.smbclient = *p;
        else
            b.fail("baseline tool missing: smbclient");
        auto env = [](const char* k) {
            const char* v = std::getenv(k);
            return std::string(v ? v : "");
        };
        b.smb_host = env("TEST_SMB_HOST");
        b.smb_share = env("TEST_SMB_SHARE");
        b.smb_user = env("TEST_SMB_USER");
        b.smb_pass = env("TEST_SMB_PASS");
        b.smb_domain = env("TEST_SMB_DOMAIN");
        b.smb_dir = env("TEST_SMB_DIR");
        b.auth_file = b.work / "smb-auth";
        // The auth file lives in the work folder and goes away with it at the end.
        if (!write_auth_file(b.auth_file, b.smb_user, b.smb_pass, b.smb_domain))
            b.fail("cannot write the smbclient auth file");
    } else if (!b.opt.no_smb) {
        b.report.warn("TEST_PEERS is not set: SMB figures skipped (run bench/run.sh)");
    }
    b.query_code = read_folder_literals(std::string(TOMEKEEP_SOURCE_DIR) + "/core/src/db");

    for (const auto& name : b.opt.sizes) {
        const auto size = size_named(name, b.opt);
        if (!size) {
            b.report.warn("unknown size " + name);
            continue;
        }
        const auto lib = ensure_library(b, "lib-" + size->name, size->books, 0, 0);
        if (!lib) continue;
        // Size of the local file; the SMB figures read a staged copy of the same file.
        const double db_bytes = static_cast<double>(fs::file_size(*lib / "metadata.db"));
        std::vector<std::string> sources = {"local"};
        // A staging failure is counted and leaves this size without SMB figures.
        if (b.smb && stage_on_share(b, *lib, "bench-" + size->name, false))
            sources.push_back("smb");

        Medians local_medians;
        for (const auto& source : sources) {
            b.report.heading(size->name + " books, " + source + " (metadata.db " +
                             fmt_bytes(db_bytes) + ", " + std::to_string(size->runs) + " runs)");
            const json cfg =
                source == "local" ? local_cfg(*lib) : smb_cfg(b, "bench-" + size->name);
            // The same questions for both sources: picked from the file, not from a list
            // whose ties the engine may order differently.
            const Picks picks = picks_from_db(*lib / "metadata.db");
            {
                // One untimed load first: it opens the SMB session and writes the saved copy.
                const std::string c = cfg.dump();
                const CallResult first = timed_call(
                    [&] { return tomekeep_fetch_books(c.c_str(), "", false, false, false); });
                if (!first.ok) {
                    b.fail(size->name + " " + source + " first book list: " + error_of(first.text));
                    // Skips only this source; the next one still runs.
                    continue;
                }
            }
            auto medians = bench_queries(b, *size, source, cfg, make_queries(picks));
            // Baselines on the same file: the library's own for a local library, the saved
            // copy the core opened for an SMB one.
            const fs::path db_file = source == "local" ? *lib / "metadata.db" : b.saved_copy();
            if (!b.sqlite3_cli.empty() && fs::exists(db_file))
                sqlite3_baselines(b, *size, source, db_file, picks, medians);
            if (source == "smb" && !b.smbclient.empty())
                smbclient_baseline(b, *size, db_bytes, medians);
            // Only the local medians are kept, for the calibredb comparison.
            if (source == "local") local_medians = std::move(medians);
        }
        // Peak memory at 100,000 books or more, or in a quick run for the last size listed, which
        // with the defaults is 1k.
        if (size->books >= 100000 || (b.opt.quick && size->name == b.opt.sizes.back())) {
            b.report.heading(size->name + " books, peak memory");
            bench_peak_memory(b, *size, *lib);
        }
        calibredb_peer(b, *size, *lib, local_medians);
    }

    if (!b.opt.no_covers) covers_section(b);
    // The device section gets the data folder current at this point, the last one fresh_data_home
    // made, and its failures join this run's.
    if (!b.opt.no_kobo)
        b.failures += kobo_section(
            b.report, KoboBenchSetup{b.opt.quick, b.work, b.data_home, generator_path()});

    b.report.summary();
    b.report.fact("elapsed", fmt_ms(ms_since(started)));
    std::error_code ec;
    fs::remove_all(b.work, ec);
    // Only entries whose names begin with "bench-" are removed from the share folder.
    if (b.smb)  // the share lives in RAM: give it back
        for (const auto& e : fs::directory_iterator(b.smb_dir, ec))
            if (e.path().filename().string().rfind("bench-", 0) == 0) fs::remove_all(e.path(), ec);
    if (b.failures > 0) {
        std::cerr << b.failures << " failure(s)\n";
        return 1;
    }
    return 0;
}
