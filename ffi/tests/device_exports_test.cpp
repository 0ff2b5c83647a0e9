// The device exports: how requests are read (a table of request x export -> envelope), and
// each export end to end against the stand-in Kobo of tools/with-test-peers.sh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "device_requests.h"
#include "test_support.h"
#include "testing/files.h"
#include "text/unicode.h"

namespace {

using namespace ffi_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tomekeep_testing::read_file;
using tomekeep_testing::write_file;

// Tests the Kobo device exports, each of which takes a JSON request string and returns a JSON
// envelope: either {"error":...} when the request is refused, or {"ok":...} with the device's or
// transport's answer. The first tests need no device and feed malformed requests and single
// members to the exports and their parsing helpers. The DeviceExports fixture then runs each
// export end to end against a test peer reached over SSH, writing its books under its own author
// folder. count_of advances one byte past each match, so overlapping matches all count: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

using Export = char* (*)(const char*);

// One row of the request table: an export, the raw request text it is given, and the envelope it
// must answer.
struct RequestCase {
    const char* name;
    Export call;
    const char* request;
    const char* answer;  // the whole envelope, or its beginning when it ends in "*"
};

// Requests refused before anything reaches a device (or answered by the transport without
// one): no peers needed.
TEST(DeviceRequests, MalformedRequestsAnswerTheirEnvelope) {
    const PrivateHome home;
    // The em dash is a raw UTF-8 character in this string, so the comparison passes only if the
    // export writes it unescaped.
    const std::string no_epub =
        "{\"ok\":{\"code\":1,\"message\":\"No EPUB format in Calibre for this book \u2014 sync "
        "needs "
        "an EPUB.\",\"status\":\"failed\"}}";
    // The pid suffix keeps the folder from existing. Because -3 passes the book_id rule, this row
    // reaches the library lookup, and the missing book is answered inside "ok" as a failed sync.
    const std::string missing_lib = "/nonexistent-library-" + std::to_string(::getpid());
    const std::string sync_unknown =
        R"({"source":"local","local_dir":")" + missing_lib + R"(","ip":"127.0.0.9","book_id":-3})";
    // The rows fix the order of checks. A local source without local_dir fails before the ip. Smb
    // without an ip fails on the ip before book_id. open_path checks the ip before the path. A
    // blank or non-text ip is "missing ip", but an untrimmed ip or a host name reaches the
    // transport, which answers code -1 inside "ok". Every non-integer book_id counts as missing,
    // and so does 2^63.
    const RequestCase cases[] = {
        {"ssh not json", tomekeep_kobo_ssh, "{ip", R"({"error":"bad config json: *)"},
        {"ssh no ip", tomekeep_kobo_ssh, "{}", R"({"error":"missing ip"})"},
        {"ssh array", tomekeep_kobo_ssh, "[]", R"({"error":"missing ip"})"},
        {"ssh blank ip", tomekeep_kobo_ssh, R"({"ip":" \t\u3000"})", R"({"error":"missing ip"})"},
        {"ssh ip not text", tomekeep_kobo_ssh, R"({"ip":12})", R"({"error":"missing ip"})"},
        {"ssh ip with NUL", tomekeep_kobo_ssh, R"({"ip":"127.0.0.2\u0000x"})",
         R"({"error":"bad config json: \"ip\" holds U+0000"})"},
        {"sync key file with NUL", tomekeep_kobo_sync,
         R"({"ip":"127.0.0.9","key_file":"/k\u0000"})",
         R"({"error":"bad config json: \"key_file\" holds U+0000"})"},
        {"ssh ip untrimmed", tomekeep_kobo_ssh, R"({"ip":" 127.0.0.9 ","password":"x"})",
         R"({"ok":{"code":-1,"output":"bad kobo ip:  127.0.0.9 "}})"},
        {"ssh host name", tomekeep_kobo_ssh, R"({"ip":"kobo.local"})",
         R"({"ok":{"code":-1,"output":"bad kobo ip: kobo.local"}})"},
        {"check no ip", tomekeep_kobo_handoff_check, "[]",
         R"({"error":"not configured: Kobo IP"})"},
        {"check not json", tomekeep_kobo_handoff_check, "", R"({"error":"bad config json: *)"},
        {"ensure blank ip", tomekeep_kobo_handoff_ensure, R"({"ip":""})",
         R"({"error":"not configured: Kobo IP"})"},
        {"resolve no ip", tomekeep_kobo_resolve, R"({"title":"x","book_id":1})",
         R"({"error":"missing ip"})"},
        {"open no ip first", tomekeep_kobo_open_path, R"({"path":""})",
         R"({"error":"missing ip"})"},
        {"open no path", tomekeep_kobo_open_path, R"({"ip":"127.0.0.9"})",
         R"({"error":"missing path"})"},
        {"open blank path", tomekeep_kobo_open_path, R"({"ip":"127.0.0.9","path":" \n"})",
         R"({"error":"missing path"})"},
        {"sync library first", tomekeep_kobo_sync, R"({"source":"local"})",
         R"({"error":"not configured: no local library folder"})"},
        {"sync array", tomekeep_kobo_sync, "[]", R"({"error":"missing ip"})"},
        {"sync no ip before id", tomekeep_kobo_sync, R"({"source":"smb"})",
         R"({"error":"missing ip"})"},
        {"sync no id", tomekeep_kobo_sync, R"({"ip":"127.0.0.9"})",
         R"({"error":"missing book_id"})"},
        {"sync id 12.0", tomekeep_kobo_sync, R"({"ip":"127.0.0.9","book_id":12.0})",
         R"({"error":"missing book_id"})"},
        {"sync id 1.2e1", tomekeep_kobo_sync, R"({"ip":"127.0.0.9","book_id":1.2e1})",
         R"({"error":"missing book_id"})"},
        {"sync id text", tomekeep_kobo_sync, R"({"ip":"127.0.0.9","book_id":"12"})",
         R"({"error":"missing book_id"})"},
        {"sync id 2^63", tomekeep_kobo_sync, R"({"ip":"127.0.0.9","book_id":9223372036854775808})",
         R"({"error":"missing book_id"})"},
        {"sync id -3 read", tomekeep_kobo_sync, sync_unknown.c_str(), no_epub.c_str()},
        {"forget no ip", tomekeep_kobo_forget_host_key, R"({"ip":" "})",
         R"({"error":"missing ip"})"},
        {"forget nothing recorded", tomekeep_kobo_forget_host_key, R"({"ip":"127.0.0.9"})",
         R"({"ok":{}})"},
    };
    // take reads each returned envelope into a std::string before it is compared.
    for (const RequestCase& c : cases) {
        const std::string got = take(c.call(c.request));
        std::string want = c.answer;
        // A trailing "*" turns the check into a prefix match. For "ssh not json", only
        // {"error":"bad config json: is compared, since the rest is the parser's own message.
        if (want.ends_with('*')) {
            want.pop_back();
            EXPECT_TRUE(got.starts_with(want)) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, want) << c.name;
        }
    }
    // All seven request exports must answer a null pointer with the same error envelope.
    for (Export call :
         {tomekeep_kobo_ssh, tomekeep_kobo_handoff_check, tomekeep_kobo_handoff_ensure,
          tomekeep_kobo_resolve, tomekeep_kobo_open_path, tomekeep_kobo_sync,
          tomekeep_kobo_forget_host_key}) {
        EXPECT_EQ(take(call(nullptr)), R"({"error":"null string argument"})");
    }
    // The refused sync touched no counter: the progress stays as the process started.
    EXPECT_EQ(take(tomekeep_kobo_progress()),
              R"({"ok":{"done":0,"t_auth_ms":0,"t_conn_ms":0,"t_xfer_ms":0,"total":0}})");
}

// A C string ends at U+0000: the login would use another password than the one given, and
// the device's shell drops it from a command. Every request export refuses both before any
// connection (127.0.0.9 would answer a failed connection, inside "ok").
TEST(DeviceRequests, NulInPasswordOrCommandIsRefused) {
    const PrivateHome home;
    // All seven exports that read a request are listed. The NUL check covers them all, even those
    // that never send a command.
    const std::pair<const char*, Export> exports[] = {
        {"ssh", tomekeep_kobo_ssh},
        {"handoff_check", tomekeep_kobo_handoff_check},
        {"handoff_ensure", tomekeep_kobo_handoff_ensure},
        {"resolve", tomekeep_kobo_resolve},
        {"open_path", tomekeep_kobo_open_path},
        {"sync", tomekeep_kobo_sync},
        {"forget_host_key", tomekeep_kobo_forget_host_key},
    };
    // Each member in turn carries the NUL while the other members stay valid.
    for (const char* member : {"password", "cmd"}) {
        for (const auto& [name, call] : exports) {
            json req = {{"ip", "127.0.0.9"},
                        {"password", "pw"},
                        {"cmd", "echo hi"},
                        {"path", "/mnt/a.epub"},
                        {"book_id", 1},
                        {"source", "local"},
                        {"local_dir", "/nonexistent-library"}};
            // The explicit length 7 keeps the embedded NUL and "junk" in the string, whereas a
            // bare C string literal would stop at "pw".
            req[member] = std::string("pw\0junk", 7);
            EXPECT_EQ(
                take(call(req.dump().c_str())),
                std::string(R"({"error":"bad config json: \")") + member + R"(\" holds U+0000"})")
                << name << " " << member;
        }
    }
}

TEST(DeviceRequests, MembersAreReadByTheirOwnRules) {
    using tomekeep_ffi::book_id_member;
    using tomekeep_ffi::timeout_secs;
    // Only a non-negative integer is taken as given, and 0 stays 0. Negatives, fractions, 3.0,
    // 1e1, text, a missing member and a non-object all fall back to 10.
    const std::pair<const char*, std::uint64_t> timeouts[] = {
        {R"({"timeout_secs":0})", 0},
        {R"({"timeout_secs":45})", 45},
        {R"({"timeout_secs":-1})", 10},
        {R"({"timeout_secs":2.5})", 10},
        {R"({"timeout_secs":3.0})", 10},
        {R"({"timeout_secs":"6"})", 10},
        {R"({"timeout_secs":1e1})", 10},
        {"{}", 10},
        {"[5]", 10},
    };
    for (const auto& [text, want] : timeouts)
        EXPECT_EQ(timeout_secs(json::parse(text)), want) << text;
    // The whole int64 range is accepted, including both ends. 9223372036854775808 is one past
    // INT64_MAX and is rejected, as are 12.0, text and null.
    const std::pair<const char*, std::optional<std::int64_t>> ids[] = {
        {R"({"book_id":12})", 12},
        {R"({"book_id":-3})", -3},
        {R"({"book_id":0})", 0},
        {R"({"book_id":9223372036854775807})", INT64_MAX},
        {R"({"book_id":-9223372036854775808})", INT64_MIN},
        {R"({"book_id":9223372036854775808})", std::nullopt},
        {R"({"book_id":12.0})", std::nullopt},
        {R"({"book_id":"12"})", std::nullopt},
        {R"({"book_id":null})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [text, want] : ids) EXPECT_EQ(book_id_member(json::parse(text)), want) << text;

    namespace ssh = tomekeep_core::kobo::ssh;
    ::setenv("HOME", "/home/someone", 1);
    // key_of reports which credential kobo_auth chose: the key path, or "password:" followed by
    // the password text.
    auto key_of = [](const char* text) {
        const auto auth = tomekeep_ffi::kobo_auth(json::parse(text));
        const auto* key = std::get_if<ssh::SshAuth::Key>(&auth.credential);
        return key ? key->path.string()
                   : std::string("password:") +
                         std::get<ssh::SshAuth::Password>(auth.credential).text;
    };
    // A non-empty password wins, even a single space. An empty password falls to key_file, which
    // is kept untrimmed. A non-text password with an empty key_file, or a non-object request,
    // falls to $HOME/.ssh/id_ed25519, and the setenv above makes that path fixed.
    EXPECT_EQ(key_of(R"({"password":"pw","key_file":"/k"})"), "password:pw");
    EXPECT_EQ(key_of(R"({"password":" ","key_file":"/k"})"), "password: ");
    EXPECT_EQ(key_of(R"({"password":"","key_file":"/k "})"), "/k ");
    EXPECT_EQ(key_of(R"({"password":5,"key_file":""})"), "/home/someone/.ssh/id_ed25519");
    EXPECT_EQ(key_of("[]"), "/home/someone/.ssh/id_ed25519");
}

TEST(DeviceRequests, StackingFixNeedsALastLineOk) {
    namespace ssh = tomekeep_core::kobo::ssh;
    // A row is true only with exit code 0 and a last line of "ok" once spaces and \r are trimmed.
    // "ok" followed by another line fails, and so do codes 1, 124 and 255 whatever the output.
    const std::tuple<int, const char*, bool> cases[] = {
        {0, "ok", true},
        {0, "some noise\n  ok \r", true},
        {0, "missing", false},
        {0, "ok\nmissing", false},
        {0, "write: Broken pipe", false},
        {255, "SSH auth failed for 127.0.0.2 (ebook_key) \u2014 check Settings \u2192 Kobo.",
         false},
        {1, "ok", false},
        {124, "ok\n(timed out)", false},
    };
    for (const auto& [code, output, want] : cases) {
        EXPECT_EQ(tomekeep_ffi::handoff_says_ok(ssh::SshResult{output, code}), want) << output;
    }
}

// ---- against the stand-in Kobo ----

class DeviceExports : public ::testing::Test {
protected:
    // The skip comes first, so a missing peer leaves the private home and the library folder
    // unmade, because both optionals are emplaced only after it.
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        home_ = home_dir_.emplace().str();
        onboard_ = kobo_.onboard.string();
        ip_ = kobo_.host;
        lib_ = lib_dir_.emplace("ffi-device-lib").str();
        author_ = tomekeep_testing::own_name("Tk Ffi");
        author_dir_ = tomekeep_testing::own_name("Ffi") + ", Tk";
    }
    void TearDown() override {
        // When SetUp returned before onboard_ was set, onboard_ is empty, and this guard keeps
        // TearDown from removing a path built from empty strings.
        if (!onboard_.empty()) fs::remove_all(fs::path(onboard_) / author_dir_);
    }
    // update lets extra members replace the base ones; the dead-host request, for example,
    // overrides ip.
    json request(const json& extra = json::object()) const {
        json r = {{"ip", ip_}, {"password", kobo_.pass}};
        r.update(extra);
        return r;
    }
    // A missing "ok" records a failure but returns null instead of throwing, so the test's later
    // checks still run and report.
    json ok(char* envelope) {
        json j = take_json(envelope);
        EXPECT_TRUE(j.contains("ok")) << j;
        return j.value("ok", json());
    }
    // A one-book local library whose EPUB holds `bytes`; the author's sort form names the
    // device folder this test owns.
    json library_with(const std::string& title, const std::string& bytes) {
        // The library is made with a one-byte EPUB, and the loop below then overwrites it with the
        // real bytes.
        json desc = {{"books",
                      {{{"id", 7},
                        {"title", title},
                        {"authors", {author_}},
                        // Short library names: only the device sees the title.
                        {"path", "b7"},
                        {"formats", {{{"format", "EPUB"}, {"name", "book"}, {"content", "x"}}}}}}}};
        make_library(lib_, desc);
        // The library has a single book, so only one .epub is expected and rewritten.
        for (const auto& e : fs::recursive_directory_iterator(lib_)) {
            if (e.path().extension() == ".epub") write_file(e.path(), bytes);
        }
        // These are the source members the caller merges into its request.
        return json{{"source", "local"}, {"local_dir", lib_}};
    }
    fs::path on_host(const std::string& device_path) const {
        // This assumes device_path begins with kDeviceRoot: substr throws if the path is shorter,
        // and otherwise the prefix is cut blindly.
        return fs::path(onboard_) / device_path.substr(tomekeep_testing::kDeviceRoot.size());
    }

    const tomekeep_testing::KoboPeer kobo_{};
    // Made once the peers are known to be there.
    std::optional<PrivateHome> home_dir_;
    std::optional<OpenFolder> lib_dir_;
    std::string home_, onboard_, ip_, lib_, author_, author_dir_;
};

TEST_F(DeviceExports, ShellCredentialsAndTimeLimit) {
    // The code is the exit status of the last command, false, and the output "hi" comes back
    // without its newline.
    EXPECT_EQ(ok(tomekeep_kobo_ssh(request({{"cmd", "echo hi; false"}}).dump().c_str())),
              (json{{"code", 1}, {"output", "hi"}}));
    // The password wins over a key file; a key file alone is used; nothing at all means the
    // default key, which this home does not have.
    const std::string key = env("TEST_KOBO_KEY");
    // With a wrong password, 255 shows that the valid key file was not tried.
    EXPECT_EQ(ok(tomekeep_kobo_ssh(
                     json{{"ip", ip_}, {"password", "wrong"}, {"key_file", key}, {"cmd", "echo x"}}
                         .dump()
                         .c_str()))
                  .at("code"),
              255);
    EXPECT_EQ(ok(tomekeep_kobo_ssh(
                  json{{"ip", ip_}, {"password", ""}, {"key_file", key}, {"cmd", "echo x"}}
                      .dump()
                      .c_str())),
              (json{{"code", 0}, {"output", "x"}}));
    // With no credentials, the default key is used, and the private home does not have one yet.
    EXPECT_EQ(ok(tomekeep_kobo_ssh(json{{"ip", ip_}, {"cmd", "echo x"}}.dump().c_str())).at("code"),
              255);
    // Copying the key to the default path makes the same bare request succeed.
    fs::create_directories(fs::path(home_) / ".ssh");
    fs::copy_file(key, fs::path(home_) / ".ssh/id_ed25519", fs::copy_options::overwrite_existing);
    EXPECT_EQ(ok(tomekeep_kobo_ssh(json{{"ip", ip_}, {"cmd", "echo x"}}.dump().c_str())).at("code"),
              0);

    // timeout_secs 0: the output may take 10 s.
    const auto start = std::chrono::steady_clock::now();
    // With timeout_secs 0, sleep 30 must end with code 124, well before its 30 s are up.
    const json late =
        ok(tomekeep_kobo_ssh(request({{"cmd", "sleep 30"}, {"timeout_secs", 0}}).dump().c_str()));
    EXPECT_EQ(late.at("code"), 124);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // A dead device: the transport's failure inside ok, for the check too; ensure is an error.
    const json dead = request({{"ip", env("TEST_DEAD_HOST")}});
    // A dead host is a transport failure, so it comes back as code -1 inside "ok"; only ensure
    // turns it into an error envelope.
    EXPECT_EQ(ok(tomekeep_kobo_ssh(dead.dump().c_str())).at("code"), -1);
    const json check = ok(tomekeep_kobo_handoff_check(dead.dump().c_str()));
    EXPECT_EQ(check.at("code"), -1);
    EXPECT_EQ(check.at("installed"), false);
    EXPECT_TRUE(check.at("output").get<std::string>().starts_with("ssh connect failed")) << check;
    const json ensure = take_json(tomekeep_kobo_handoff_ensure(dead.dump().c_str()));
    EXPECT_TRUE(ensure.value("error", "").starts_with("handoff install failed: ssh connect failed"))
        << ensure;
}

TEST_F(DeviceExports, StackingFixInstallAndCheck) {
    const fs::path dir = fs::path(onboard_) / ".adds/koreader";
    const fs::path launcher = dir / "koreader.sh";
    // The original launcher is kept so restore can undo both installs, and restore also removes
    // the patches folder and the launcher backup.
    const std::string original = read_file(launcher);
    auto restore = [&] {
        write_file(launcher, original);
        fs::permissions(launcher, fs::perms(0755));
        fs::remove_all(dir / "patches");
        fs::remove(dir / "koreader.sh.orig-handoff");
    };
    const std::string req = request().dump();
    const json before = ok(tomekeep_kobo_handoff_check(req.c_str()));
    EXPECT_EQ(before, (json{{"code", 0}, {"installed", false}, {"output", "missing"}}));

    // A launcher without the line that starts the real reader gives the guard nowhere to go:
    // the install runs, the check after it still says "missing".
    std::string no_exec;
    std::istringstream lines(original);
    // Every line holding the exec of /tmp/koreader.sh is dropped.
    for (std::string line; std::getline(lines, line);) {
        if (line.find("exec \"/tmp/koreader.sh\"") == std::string::npos) no_exec += line + "\n";
    }
    // This fails if the launcher had no such line, since the case would then test nothing.
    ASSERT_NE(no_exec, original);
    write_file(launcher, no_exec);
    fs::permissions(launcher, fs::perms(0755));
    // The install runs, but its verify finds the guard absent and reports "missing" as an error.
    EXPECT_EQ(take(tomekeep_kobo_handoff_ensure(req.c_str())),
              R"({"error":"handoff verify failed: missing"})");
    restore();

    EXPECT_EQ(ok(tomekeep_kobo_handoff_ensure(req.c_str())),
              (json{{"output", "ok"}, {"state", "installed"}}));
    EXPECT_EQ(ok(tomekeep_kobo_handoff_check(req.c_str())),
              (json{{"code", 0}, {"installed", true}, {"output", "ok"}}));
    // Found at once: one connection (counted on [::1], whose log lines are this test's own).
    const std::string log = env("TEST_KOBO_SSHD_LOG");
    // Only log lines written after this offset are counted.
    const std::size_t log_start = read_file(log).size();
    const std::string v6 = request({{"ip", env("TEST_KOBO_HOST6")}}).dump();
    // "already" after a single accepted login shows the check found the fix without installing
    // again.
    EXPECT_EQ(ok(tomekeep_kobo_handoff_ensure(v6.c_str())),
              (json{{"output", "ok"}, {"state", "already"}}));
    EXPECT_EQ(
        count_of(read_file(log).substr(log_start), "Accepted password for root from ::1 port "),
        1u);
    restore();
}

TEST_F(DeviceExports, SyncOfFiveMillionBytesWithProgressThenResolveAndOpen) {
    const std::string book = tomekeep_testing::random_bytes<std::string>(5'000'000, 11);
    json req = request(library_with("Progress Book", book));
    req["book_id"] = 7;

    std::atomic<bool> finished{false};
    std::string answer;
    // The sync blocks, so it runs on a worker while this thread polls, and finished ends the poll
    // loop.
    std::thread worker([&] {
        answer = take(tomekeep_kobo_sync(req.dump().c_str()));
        finished = true;
    });
    // Polled as the window does, from this thread, while the sync runs on another.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    while (!finished) {
        const json p = ok(tomekeep_kobo_progress());
        seen.emplace_back(p.at("done").get<std::uint64_t>(), p.at("total").get<std::uint64_t>());
        std::this_thread::sleep_for(20ms);
    }
    worker.join();
    const json outcome = json::parse(answer).at("ok");
    ASSERT_EQ(outcome.at("status"), "opened") << outcome;
    const std::string dest = outcome.at("path");
    EXPECT_TRUE(dest.starts_with("/mnt/onboard/" + author_dir_ + "/Progress Book - ")) << dest;
    EXPECT_TRUE(read_file(on_host(dest)) == book);
    EXPECT_FALSE(fs::exists(on_host(dest + ".part")));

    const json last = ok(tomekeep_kobo_progress());
    EXPECT_EQ(last.at("done"), 5'000'000u);
    EXPECT_EQ(last.at("total"), 5'000'000u);
    EXPECT_GT(last.at("t_xfer_ms").get<std::uint64_t>(), 0u);
    // The done values must rise in 1,048,576-byte pieces. For 5,000,000 bytes, the polls can see
    // 0, 1048576, 2097152, 3145728, 4194304, and then 5000000 for the short last piece.
    std::uint64_t previous = 0;
    for (const auto& [done, total] : seen) {
        // One poll may pair a new done with the previous total (0), never the reverse order.
        if (total == 0) continue;
        EXPECT_EQ(total, 5'000'000u);
        EXPECT_TRUE(done % 1'048'576 == 0 || done == total) << done;
        EXPECT_GE(done, previous);
        previous = done;
    }

    // Exactly one launch of dest, and exactly one cache line for it, show that the sync opened the
    // book once and recorded it once.
    const std::string log = read_file(fs::path(onboard_) / ".adds/koreader/launches.log");
    EXPECT_EQ(count_of(log, "[" + dest + "]\n"), 1u);
    const std::string cache = read_file(core_data_dir(home_) / "kobo_index.txt");
    EXPECT_EQ(count_of(cache, dest + "\n"), 1u);

    // The stored book is found at its predicted path, and opens.
    const json found = ok(tomekeep_kobo_resolve(
        request({{"title", "Progress Book"}, {"author", author_}}).dump().c_str()));
    EXPECT_EQ(found.at("status"), "found") << found;
    EXPECT_EQ(found.value("auto", json()), dest);
    const json opened = ok(tomekeep_kobo_open_path(request({{"path", dest}}).dump().c_str()));
    EXPECT_EQ(opened.at("status"), "opened") << opened;
    EXPECT_EQ(opened.at("path"), dest);
    // open_path adds a second launch entry for the same path.
    EXPECT_EQ(
        count_of(read_file(fs::path(onboard_) / ".adds/koreader/launches.log"), "[" + dest + "]\n"),
        2u);

    // A second sync of the same book: it is there now.
    const json again = ok(tomekeep_kobo_sync(req.dump().c_str()));
    // The file now exists at dest, so a second sync refuses rather than copy over it.
    EXPECT_EQ(again,
              (json{{"code", 1},
                    {"message",
                     "The book appeared on the Kobo since \u2014 just tap Read on Kobo again."},
                    {"status", "failed"}}));
}

// 140 characters above U+FFFF: the sync and the resolve agree on a file name that fits FAT
// (255 UTF-16 units); the stand-in holds only 255 bytes and refuses it, and the user reads why.
TEST_F(DeviceExports, AstralTitleRefusedByNameAtItsPredictedPath) {
    std::string title;
    // Each sequence is four UTF-8 bytes, one character above U+FFFF and two UTF-16 units. 140 of
    // them make 280 units, more than FAT's 255, so the name must be cut.
    for (int i = 0; i < 140; ++i) title += i % 2 ? "\xF0\x9D\x90\x80" : "\xF0\x9F\x98\x80";
    json req = request(library_with(title, "book bytes"));
    req["book_id"] = 7;
    const json outcome = ok(tomekeep_kobo_sync(req.dump().c_str()));
    ASSERT_EQ(outcome.at("status"), "failed") << outcome;
    const std::string message = outcome.at("message");
    const std::string refused =
        "Sync failed: the Kobo refused the file name (File name too long): ";
    ASSERT_TRUE(message.starts_with(refused)) << message;

    // Another book in the folder makes a listing for the resolve to search.
    write_file(fs::path(onboard_) / author_dir_ / "Other - X.kepub.epub", "x");
    const json missing =
        ok(tomekeep_kobo_resolve(request({{"title", title}, {"author", author_}}).dump().c_str()));
    ASSERT_EQ(missing.at("status"), "missing") << missing;
    const std::string predicted = missing.at("predicted");
    EXPECT_EQ(predicted.substr(0, predicted.rfind('/')), "/mnt/onboard/" + author_dir_);
    const std::string name = predicted.substr(predicted.rfind('/') + 1);
    // The refusal names exactly the predicted file, which shows that the sync and the resolve
    // build the same name.
    EXPECT_EQ(message, refused + name);
    // The title keeps as many pairs of two-unit characters (one from each end) as fit beside
    // the author's name, whose length varies with the test's process id: up to 3 units spare.
    EXPECT_LE(tomekeep_core::text::utf16_length(name), 255u);
    EXPECT_GE(tomekeep_core::text::utf16_length(name), 252u);
}

TEST_F(DeviceExports, OpenPathKeepsHostileNamesLiteral) {
    const std::string canary_dir = env("TEST_PEERS_DIR") + "/kobo/root";
    // The names hold quotes, command substitutions, a newline, option-like text and non-ASCII
    // text.
    const char* names[] = {
        "Rock 'n' Roll $(touch pwned).epub",
        "`touch pwned`.epub",
        "a\nb; touch pwned.epub",
        "-n \\c \"quoted\".epub",
        "日本語.epub",
    };
    for (const char* name : names) {
        const std::string path = "/mnt/onboard/" + author_dir_ + "/" + name;
        write_file(on_host(path), "book");
        const json opened = ok(tomekeep_kobo_open_path(request({{"path", path}}).dump().c_str()));
        EXPECT_EQ(opened.at("status"), "opened") << opened;
        const std::string log = read_file(fs::path(onboard_) / ".adds/koreader/launches.log");
        // Each path must reach the launch log verbatim, inside brackets.
        EXPECT_NE(log.find("[" + path + "]\n"), std::string::npos) << name;
    }
    // No pwned file may appear in the device root, its tmp, or this process's working directory.
    EXPECT_FALSE(fs::exists(canary_dir + "/pwned"));
    EXPECT_FALSE(fs::exists(env("TEST_KOBO_TMP") + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    // A file the device does not have: failed with the launch's code, at once.
    const json missing = ok(tomekeep_kobo_open_path(
        request({{"path", "/mnt/onboard/" + author_dir_ + "/none.epub"}}).dump().c_str()));
    // A missing file fails with the launch's code 1 instead of being opened.
    EXPECT_EQ(missing.at("status"), "failed");
    EXPECT_EQ(missing.at("code"), 1);
}

// The second device changes its host key: refused until the record is forgotten, then the
// next call records the new key.
TEST_F(DeviceExports, ForgetHostKeyAfterTheDeviceChangedIt) {
    const json req = {
        {"ip", env("TEST_KOBO2_HOST")}, {"key_file", env("TEST_KOBO_KEY")}, {"cmd", "echo hi"}};
    EXPECT_EQ(ok(tomekeep_kobo_ssh(req.dump().c_str())).at("code"), 0);
    // The rekey script gives the second device a new host key.
    ASSERT_EQ(std::system(("sh " + env("TEST_KOBO2_REKEY") + " >/dev/null 2>&1").c_str()), 0);
    // The recorded old key no longer matches, so the call is refused.
    const json refused = ok(tomekeep_kobo_ssh(req.dump().c_str()));
    EXPECT_NE(refused.at("code"), 0) << refused;
    EXPECT_EQ(take(tomekeep_kobo_forget_host_key(req.dump().c_str())), R"({"ok":{}})");
    EXPECT_EQ(ok(tomekeep_kobo_ssh(req.dump().c_str())), (json{{"code", 0}, {"output", "hi"}}));
    const std::string record = read_file(core_data_dir(home_) / "kobo_known_hosts");
    const std::string new_key = read_file(env("TEST_KOBO2_HOSTKEY"));
    // The blob is the middle field of the public key line, between its first and last space: type,
    // blob, comment.
    const std::string blob =
        new_key.substr(new_key.find(' ') + 1, new_key.rfind(' ') - new_key.find(' ') - 1);
    // The record must now hold host, key type and the new blob on one line.
    EXPECT_NE(record.find(env("TEST_KOBO2_HOST") + " ssh-ed25519 " + blob), std::string::npos)
        << record;
}

}  // namespace
