/*
 * Times the core's Kobo device exports beside plain command-line tools doing the same work: an
 * upload through tomekeep_kobo_sync, timed from its progress export, beside scp of the same file;
 * resolving a book among generated device files beside ssh running equivalent shell texts; and
 * resolve time for a 20-character title against a 20,000-character one over a prewritten listing
 * cache. Bed carries what every section shares: the device address and key from the environment,
 * the host folder that mirrors /mnt/onboard, the shaping script and a failure count. kobo_section
 * runs upload, resolve and title length in that order, and each section removes the files it
 * created.
 */
#include "kobo_bench.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "process.h"
#include "tomekeep_ffi.h"

namespace tomekeep_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes of the uploaded book: full runs copy the larger size, quick runs the smaller one.
constexpr std::size_t kUploadBytes = 20'000'000;
constexpr std::size_t kQuickUploadBytes = 5'000'000;
// Number of generated book files in resolve_figures; quick runs use the smaller count.
constexpr int kDeviceFiles = 5000;
constexpr int kQuickDeviceFiles = 500;
// Runs per resolve case and per title length in full runs; quick runs do one.
constexpr int kResolveRuns = 5;
// Rate name handed to the shaping script, also used as the name of the shaped upload mode in the
// figures.
constexpr const char* kKoboWifi = "20mbit";
constexpr double kUploadTarget = 0.5;   // core throughput ÷ scp's, at least
constexpr double kResolveTarget = 1.3;  // core time ÷ ssh's, at most
// Fuzzy title matching: one author's folder of that many files in the listing cache, and a
// library title of 20,000 characters resolved at most that many times as long as one of 20.
constexpr int kAuthorFiles = 50'000;
// The quick-run count of listing lines by the fuzzy author.
constexpr int kQuickAuthorFiles = 500;
constexpr std::size_t kShortTitle = 20;
constexpr std::size_t kLongTitle = 20'000;
// Upper bound on the long-title median ÷ the short-title median, set only in full runs.
constexpr double kTitleLengthTarget = 2.0;
// The device's own listing, as the core asks for it.
constexpr const char* kFindBooks =
    R"(find /mnt/onboard -type f \( -name "*.kepub.epub" -o -name "*.epub" \) -not -path "*/.kobo/*" -not -name "._*" | sort)";

// Unset and empty variables both give "", so callers test .empty() for either case.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes ownership of a string an export returned: copies it, frees it with tomekeep_string_free,
// then parses without exceptions. A null pointer gives a null json; malformed text gives a
// discarded value instead of a throw.
json take(char* text) {
    if (text == nullptr) return json();
    std::string s(text);
    tomekeep_string_free(text);
    return json::parse(s, nullptr, false);
}

// Wraps text in single quotes for a POSIX shell, turning each ' into '\'' (close the quote, an
// escaped quote, reopen). Example: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// State shared by the three sections. The members read the environment when the Bed is built, in
// declaration order, which host depends on because it is computed from ip.
struct Bed {
    Report& report;
    const KoboBenchSetup& setup;
    int failures = 0;
    std::string ip = env("TEST_KOBO_HOST6");
    // Drops the first and last characters when the value is longer than two, e.g. "[fd00::2]"
    // gives "fd00::2" for ssh and scp; ip keeps its brackets for the export requests.
    std::string host = ip.size() > 2 ? ip.substr(1, ip.size() - 2) : ip;  // without brackets
    std::string key = env("TEST_KOBO_KEY");
    // The host's folder that shows the device's /mnt/onboard, used to create and remove files
    // directly.
    fs::path onboard = env("TEST_KOBO_ONBOARD");
    std::string shape = env("TEST_KOBO_SHAPE");

    void fail(const std::string& what) {
        ++failures;
        report.warn("FAILED: " + what);
    }
    // Maps a device path to the host by cutting the 13-character "/mnt/onboard/" prefix and
    // appending the rest to onboard: "/mnt/onboard/A/b.epub" becomes onboard/"A/b.epub". The path
    // must start with that prefix.
    fs::path on_host(const std::string& device_path) const {
        return onboard / device_path.substr(std::string("/mnt/onboard/").size());
    }
    // Non-interactive ssh: host keys are neither checked nor recorded, BatchMode stops any
    // password prompt, and cmd is passed as one argument for the remote shell.
    std::vector<std::string> ssh_argv(const std::string& cmd) const {
        return {"ssh",          "-q",
                "-o",           "StrictHostKeyChecking=no",
                "-o",           "UserKnownHostsFile=/dev/null",
                "-o",           "BatchMode=yes",
                "-i",           key,
                "root@" + host, cmd};
    }
    // Base request of every device export; each section adds its own members with update.
    json request() const { return json{{"ip", ip}, {"key_file", key}}; }
    // Runs the shaping script with a rate, or with "off" to undo it. False when no script is
    // configured or the script exits nonzero.
    bool shaped(const std::string& rate) {
        if (shape.empty()) return false;
        return run_process({"sh", shape, rate}).exit_code == 0;
    }
};

// ---- upload ----

struct UploadRun {
    bool ok = false;
    double upload_ms = 0;  // progress (0, total) to (total, total)
    // From before the sync call until the worker thread has joined: connection, login, copy and
    // everything after the copy.
    double whole_ms = 0;
    json progress;  // the last answer of the progress export
    // Device path of the uploaded book, from the sync answer; empty when the sync failed.
    std::string path;
};

// Runs the sync on a worker thread while this thread polls the progress export every 2 ms. The
// start is the first poll showing done 0 of the expected total, the end the first poll showing
// done equal to the total, so each edge is accurate to one poll interval plus the poll's own cost.
UploadRun timed_sync(Bed& bed, const std::string& request, std::size_t total) {
    UploadRun run;
    // Atomic because the worker writes it and the polling loop reads it; answer is read only after
    // join.
    std::atomic<bool> finished{false};
    json answer;
    const auto t0 = Clock::now();
    std::thread worker([&] {
        answer = take(tomekeep_kobo_sync(request.c_str()));
        finished = true;
    });
    std::optional<Clock::time_point> started, ended;
    while (!finished) {
        // A missing "ok" object gives an empty object, whose counters then read as 0.
        const json p = take(tomekeep_kobo_progress()).value("ok", json::object());
        const auto done = p.value("done", std::uint64_t{0});
        const auto of = p.value("total", std::uint64_t{0});
        // Both edges require the reported total to equal the uploaded size.
        if (!started && of == total && done == 0) started = Clock::now();
        if (started && !ended && of == total && done == total) ended = Clock::now();
        std::this_thread::sleep_for(2ms);
    }
    worker.join();
    run.whole_ms = ms_since(t0);
    // The last progress answer, read after join, carries the phase timings that upload_figures
    // reports.
    run.progress = take(tomekeep_kobo_progress()).value("ok", json::object());
    const json ok = answer.value("ok", json::object());
    if (ok.value("status", "") != "opened") {
        bed.fail("sync to the device: " + answer.dump());
        return run;
    }
    if (!ended) ended = Clock::now();  // the rename ran after the last poll
    if (!started) {
        bed.fail("sync: the progress never showed the start of the copy");
        return run;
    }
    run.ok = true;
    // Upload time alone: from the first poll at 0 bytes to the end edge, so connect and login stay
    // out of it.
    run.upload_ms = std::chrono::duration<double, std::milli>(*ended - *started).count();
    run.path = ok.value("path", "");
    return run;
}

// Builds a one-book library with the generator, overwrites its EPUB with size pseudo-random bytes,
// then for each mode syncs it with the core and copies the same file with scp. It reports both
// times and their ratio.
void upload_figures(Bed& bed) {
    const std::size_t size = bed.setup.quick ? kQuickUploadBytes : kUploadBytes;
    const fs::path lib = bed.setup.work / "kobo-upload";
    const fs::path desc = bed.setup.work / "kobo-upload.json";
    // Generator description: one book with id 1, one EPUB format, and the process id in its title,
    // so separate processes produce different titles.
    std::ofstream(desc) << json{{"books",
                                 {{{"id", 1},
                                   {"title", "Bench Upload " + std::to_string(::getpid())},
                                   {"authors", {"Bench Writer"}},
                                   {"formats", {{{"format", "EPUB"}, {"content", "x"}}}}}}}}
                               .dump();
    if (run_process({bed.setup.generator, desc.string(), lib.string()}).exit_code != 0) {
        bed.fail("generator for the upload library");
        return;
    }
    // Fixed seed, so every run uploads the same bytes; pseudo-random content leaves compression
    // nothing to gain.
    std::mt19937 gen(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
    fs::path epub;
    // Takes the last .epub the walk meets; the description above yields a single EPUB file.
    for (const auto& e : fs::recursive_directory_iterator(lib)) {
        if (e.path().extension() == ".epub") epub = e.path();
    }
    std::ofstream(epub, std::ios::binary | std::ios::trunc) << bytes;

    json req = bed.request();
    // book_id 1 is the id given to the generated book.
    req.update(json{{"source", "local"}, {"local_dir", lib.string()}, {"book_id", 1}});
    const std::string request = req.dump();
    const std::string scp_target = "root@[" + bed.host + "]:/mnt/onboard/bench-scp.epub";

    struct Mode {
        std::string name;
        std::string rate;  // "" unshaped
        bool target;
    };
    // The unshaped mode always runs; the shaped mode runs only in full runs and is the only one
    // with a target.
    std::vector<Mode> modes = {{"unshaped", "", false}};
    if (!bed.setup.quick) modes.push_back({std::string(kKoboWifi), kKoboWifi, true});
    bed.report.heading("device upload, " + std::to_string(size) + " bytes to " + bed.ip);
    for (const Mode& mode : modes) {
        // A mode whose shaping cannot be set is skipped with a warning, not counted as a failure.
        if (!mode.rate.empty() && !bed.shaped(mode.rate)) {
            bed.report.warn("cannot shape the device's traffic (TEST_KOBO_SHAPE): " + mode.name +
                            " skipped");
            continue;
        }
        UploadRun run;
        for (int attempt = 0; attempt < 1; ++attempt) {
            run = timed_sync(bed, request, size);
            // Removes the uploaded book through the host's view, so each mode starts from a device
            // without it.
            if (!run.path.empty()) fs::remove(bed.on_host(run.path));
        }
        // scp runs under the same shaping as the sync; its wall time includes its own connection
        // and login.
        const ProcessResult scp = run_process(
            {"scp", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "BatchMode=yes", "-i", bed.key, epub.string(), scp_target});
        fs::remove(bed.onboard / "bench-scp.epub");
        // Shaping is undone before the sync result is checked, so a failed sync leaves nothing
        // shaped.
        if (!mode.rate.empty()) bed.shaped("off");
        if (!run.ok) continue;
        const json& p = run.progress;
        bed.report.export_figure({{"source", "kobo " + mode.name},
                                  {"call", "tomekeep_kobo_sync upload"},
                                  {"runs", 1},
                                  {"median_ms", run.upload_ms},
                                  {"min_ms", run.upload_ms}});
        bed.report.export_figure({{"source", "kobo " + mode.name},
                                  {"call", "tomekeep_kobo_sync whole"},
                                  {"runs", 1},
                                  {"median_ms", run.whole_ms},
                                  {"min_ms", run.whole_ms}});
        // Phase timings from the last progress answer; a missing one prints as 0.
        bed.report.note("  phases: connect " + std::to_string(p.value("t_conn_ms", 0)) +
                        " ms, login " + std::to_string(p.value("t_auth_ms", 0)) + " ms, transfer " +
                        std::to_string(p.value("t_xfer_ms", 0)) + " ms");
        if (scp.exit_code != 0) {
            // OpenSSH's scp speaks SFTP: the device serves it only with TEST_PEERS_SFTP=1.
            bed.report.warn("scp to the device failed (no SFTP on the stand-in?): no upload ratio");
            continue;
        }
        bed.report.baseline_figure({{"source", "kobo " + mode.name},
                                    {"tool", "scp"},
                                    {"what", "the same file"},
                                    {"runs", 1},
                                    {"median_ms", scp.wall_ms},
                                    {"min_ms", scp.wall_ms}});
        // Both tools move the same bytes, so scp time ÷ core time equals core throughput ÷ scp
        // throughput. Example: scp 8000 ms and core 10000 ms give 0.8, above the 0.5 target.
        json ratio = {{"source", "kobo " + mode.name},
                      {"name", "upload throughput, core ÷ scp"},
                      {"value", run.upload_ms > 0 ? scp.wall_ms / run.upload_ms : 0}};
        if (mode.target) ratio["at_least"] = kUploadTarget;
        bed.report.ratio(ratio);
    }
}

// ---- resolve ----

double ssh_ms(Bed& bed, const std::vector<std::string>& cmds) {
    // The commands run one after another, each as its own ssh connection. The first failing
    // command counts a failure and returns 0, which later makes the ratio guard report 0.
    const auto t0 = Clock::now();
    for (const std::string& cmd : cmds) {
        if (run_process(bed.ssh_argv(cmd)).exit_code != 0) {
            bed.fail("ssh baseline: " + cmd.substr(0, 60));
            return 0;
        }
    }
    return ms_since(t0);
}

// Creates files named files of books in the mirrored onboard folder, learns from the core where a
// missing target book would be expected and creates it there. Each resolve case is then timed
// against the ssh commands that would reach the same answer, and all created files are removed at
// the end.
void resolve_figures(Bed& bed) {
    const int files = bed.setup.quick ? kQuickDeviceFiles : kDeviceFiles;
    const int runs = bed.setup.quick ? 1 : kResolveRuns;
    const fs::path folder = bed.onboard / "bench-resolve";
    // Each file is "Author i/Title i - Author i.kepub.epub" with one byte of content, one folder
    // per author.
    for (int i = 0; i < files; ++i) {
        const std::string name = "Author " + std::to_string(i) + "/Title " + std::to_string(i) +
                                 " - Author " + std::to_string(i) + ".kepub.epub";
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name) << "x";
    }
    // The core's listing cache inside its data folder; the fresh case deletes it before every run.
    const fs::path cache = bed.setup.data_home / "tomekeep" / "kobo_index.txt";
    auto resolve = [&](const std::string& title, const std::string& author) {
        json req = bed.request();
        req.update(json{{"title", title}, {"author", author}});
        // Answers the "ok" object of the resolve, or an empty object when there is none.
        return take(tomekeep_kobo_resolve(req.dump().c_str())).value("ok", json::object());
    };
    // The predicted path of the target book, from a first answer, then the file put there.
    const json first = resolve("Bench Target", "Bench Author");
    // The first resolve of an unknown book must answer missing together with a predicted path; the
    // file is then created at that path so that the "predicted" case finds it.
    const std::string predicted = first.value("predicted", "");
    if (first.value("status", "") != "missing" || predicted.empty()) {
        bed.fail("resolve of the target book: " + first.dump());
        fs::remove_all(folder);
        return;
    }
    fs::create_directories(bed.on_host(predicted).parent_path());
    std::ofstream(bed.on_host(predicted)) << "x";

    // First command of every ssh case: one round trip that does nothing else.
    const std::string echo = "echo ok";
    // Shell text that prints exists:<path> when the file is present and missing otherwise, with
    // the path single-quoted.
    auto exists = [](const std::string& path) {
        return "if [ -f " + quoted(path) + " ]; then printf 'exists:%s\\n' " + quoted(path) +
               "; else echo missing; fi";
    };
    struct Case {
        std::string name, title, author, status;
        bool fresh;                     // no listing cache before the call
        std::vector<std::string> cmds;  // what the ssh client runs for the same answer
    };
    // The middle generated file: with 5000 files, "Title 2500" by "Author 2500".
    const std::string listed_title = "Title " + std::to_string(files / 2);
    const std::string listed_author = "Author " + std::to_string(files / 2);
    const std::string nowhere = "/mnt/onboard/Nowhere, Bench/Nowhere - Bench Nowhere.kepub.epub";
    // Per case, the ssh list mirrors the core's work: predicted tests one path; cached tests a
    // path that does not exist; fresh adds the full find listing because the cache is gone;
    // missing tests the expected path and lists.
    const std::vector<Case> cases = {
        {"predicted", "Bench Target", "Bench Author", "found", false, {echo, exists(predicted)}},
        {"cached",
         listed_title,
         listed_author,
         "found",
         false,
         {echo, exists("/mnt/onboard/x.kepub.epub")}},
        {"fresh",
         listed_title,
         listed_author,
         "found",
         true,
         {echo, exists("/mnt/onboard/x.kepub.epub"), kFindBooks}},
        {"missing, no library",
         "Nowhere",
         "Bench Nowhere",
         "missing",
         false,
         {echo, exists(nowhere), kFindBooks}},
    };
    bed.report.heading("device resolve, " + std::to_string(files) + " device files on " + bed.ip +
                       " (" + std::to_string(runs) + " runs)");
    // Untimed call that fills the listing cache before the cached case.
    resolve(listed_title, listed_author);  // fills the listing cache
    for (const Case& c : cases) {
        std::vector<double> core, tool;
        for (int run = 0; run < runs; ++run) {
            // Removing the cache before every run makes each fresh run list the device again.
            if (c.fresh) fs::remove(cache);
            const auto t0 = Clock::now();
            const json answer = resolve(c.title, c.author);
            core.push_back(ms_since(t0));
            if (answer.value("status", "") != c.status)
                bed.fail("resolve " + c.name + ": " + answer.dump());
            // The ssh baseline runs right after each core call, so core and tool runs alternate.
            tool.push_back(ssh_ms(bed, c.cmds));
        }
        const Stat s = stat_of(core);
        const Stat t = stat_of(tool);
        bed.report.export_figure({{"source", "kobo"},
                                  {"call", "tomekeep_kobo_resolve " + c.name},
                                  {"runs", s.n},
                                  {"median_ms", s.median},
                                  {"min_ms", s.min}});
        bed.report.baseline_figure(
            {{"source", "kobo"},
             {"tool", "ssh"},
             {"what", "resolve " + c.name + ", " + std::to_string(c.cmds.size()) + " calls"},
             {"runs", t.n},
             {"median_ms", t.median},
             {"min_ms", t.min}});
        // Core median ÷ ssh median; example: 130 ms against 100 ms gives 1.3, exactly the full-run
        // limit.
        json ratio = {{"source", "kobo"},
                      {"name", "resolve " + c.name + " ÷ ssh"},
                      {"value", t.median > 0 ? s.median / t.median : 0}};
        if (!bed.setup.quick) ratio["at_most"] = kResolveTarget;
        bed.report.ratio(ratio);
    }
    fs::remove_all(folder);
    // Removes the folder holding the predicted file, which lies outside bench-resolve.
    fs::remove_all(bed.on_host(predicted).parent_path());
}

// ---- title length ----

void title_length_figures(Bed& bed) {
    // Writes a listing cache of one author's files plus the wanted book, then times resolves of a
    // short and a long title of that book, alternating, and reports the long-to-short ratio. The
    // cache is removed afterwards.
    const int files = bed.setup.quick ? kQuickAuthorFiles : kAuthorFiles;
    const int runs = bed.setup.quick ? 1 : kResolveRuns;
    // Every file by the library book's author, titles of about 20 characters; the book itself
    // as a file named by the head of its title, so the resolve ends at the first match (the
    // cache serves, nothing is listed) and what grows with the title is the matching alone.
    const std::string folder = "/mnt/onboard/Bench, Fuzzy/";
    const std::string target = folder + "Wanted - Fuzzy Bench.epub";
    std::mt19937 gen(20);
    std::string listing;
    for (int i = 0; i < files; ++i) {
        // "Title 100000 " is 13 characters, so each title gets 7 random letters to reach 20.
        std::string title = "Title " + std::to_string(100000 + i) + " ";
        while (title.size() < kShortTitle) title += static_cast<char>('a' + gen() % 26);
        listing += folder + title + " - Fuzzy Bench.epub\n";
    }
    // The wanted book is the last line of the listing.
    listing += target + "\n";
    const fs::path cache = bed.setup.data_home / "tomekeep" / "kobo_index.txt";
    fs::create_directories(cache.parent_path());
    // Written straight into the core's cache, so the resolve reads this listing instead of asking
    // the device.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << listing;

    // "Wanted: " followed by random characters, a space for one value in six of gen() % 6 and a
    // letter otherwise, until the exact length. Both titles begin with the head of the target's
    // file name; gen continues from the listing, so the two titles differ.
    auto title_of = [&](std::size_t length) {
        std::string title = "Wanted: ";
        while (title.size() < length)
            title += gen() % 6 ? static_cast<char>('a' + gen() % 26) : ' ';
        return title;
    };
    const std::string short_title = title_of(kShortTitle);
    const std::string long_title = title_of(kLongTitle);
    bed.report.heading("title matching, " + std::to_string(files) +
                       " cached files by the same author (" + std::to_string(runs) + " runs)");
    std::vector<double> short_ms, long_ms;
    for (int run = 0; run < runs; ++run) {
        // Each run times the short title, then the long one.
        for (const std::string* title : {&short_title, &long_title}) {
            json req = bed.request();
            req.update(json{{"title", *title}, {"author", "Fuzzy Bench"}});
            const auto t0 = Clock::now();
            const json answer =
                take(tomekeep_kobo_resolve(req.dump().c_str())).value("ok", json::object());
            (title == &short_title ? short_ms : long_ms).push_back(ms_since(t0));
            // The answer must be found with "auto" equal to the target path; otherwise a failure
            // is counted with at most 300 characters of the answer.
            if (answer.value("status", "") != "found" || answer.value("auto", json()) != target) {
                bed.fail("resolve of a " + std::to_string(title->size()) +
                         "-character title: " + answer.dump().substr(0, 300));
            }
        }
    }
    fs::remove(cache);
    const Stat s = stat_of(short_ms);
    const Stat l = stat_of(long_ms);
    for (const auto& [length, stat] : {std::pair{kShortTitle, s}, std::pair{kLongTitle, l}}) {
        bed.report.export_figure(
            {{"source", "kobo"},
             {"call", "tomekeep_kobo_resolve title of " + std::to_string(length) + " characters"},
             {"runs", stat.n},
             {"median_ms", stat.median},
             {"min_ms", stat.min}});
    }
    // Long median ÷ short median; example: 3 ms against 2 ms gives 1.5, within the full-run limit
    // of 2.0.
    json ratio = {{"source", "kobo"},
                  {"name", "resolve, title of 20,000 ÷ 20 characters"},
                  {"value", s.median > 0 ? l.median / s.median : 0}};
    if (!bed.setup.quick) ratio["at_most"] = kTitleLengthTarget;
    bed.report.ratio(ratio);
}

}  // namespace

// Without TEST_PEERS=1, a device address and an onboard folder, nothing runs and 0 is returned. A
// missing generator returns 1. Otherwise the result is the number of failures the three sections
// counted.
int kobo_section(Report& report, const KoboBenchSetup& setup) {
    Bed bed{report, setup};
    if (env("TEST_PEERS") != "1" || bed.ip.empty() || bed.onboard.empty()) {
        report.warn("TEST_PEERS is not set: device figures skipped (run bench/run.sh)");
        return 0;
    }
    if (setup.generator.empty() || !fs::exists(setup.generator)) {
        report.warn("library generator not built: device figures skipped");
        return 1;
    }
    upload_figures(bed);
    resolve_figures(bed);
    title_length_figures(bed);
    return bed.failures;
}

}  // namespace tomekeep_bench
