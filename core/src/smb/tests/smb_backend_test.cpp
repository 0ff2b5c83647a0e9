// Offline behaviour of the backend, the client wrapper and the pool: no server needed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "smb/backend.h"
#include "smb/chunked_read.h"
#include "smb/fetch_diag.h"
#include "smb/library_lock.h"
#include "smb/pool_internal.h"

namespace tomekeep_core::smb {
namespace {

using Kind = SmbError::Kind;
using namespace std::chrono_literals;

// sigismember returns 1 for a member, 0 for a non-member and -1 on error, so comparing with 1
// makes an error read as absent.
bool sigpipe_in(const sigset_t& set) { return sigismember(&set, SIGPIPE) == 1; }

sigset_t thread_mask() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// Reports blocked signals still waiting, which shows whether a SIGPIPE was left behind or taken
// back.
sigset_t pending_signals() {
    sigset_t pending;
    sigpending(&pending);
    return pending;
}

// What the library does when it logs off over a connection the server already closed.
TEST(LibraryLock, AWriteToAClosedSocketFailsInsteadOfEndingTheProcess) {
    signal(SIGPIPE, SIG_DFL);  // without the guard, the write below would end this process
    int fds[2];
    // With one end closed, a write on the other fails with EPIPE and raises SIGPIPE, as writing to
    // a connection the server already closed would.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    ssize_t wrote = 0;
    {
        // The guard returned by lock_library lives only for this block, so its destructor has run
        // before errno and the mask are checked below.
        auto lock = lock_library();
        wrote = write(fds[0], "x", 1);
    }
    EXPECT_EQ(errno, EPIPE);  // kept across the guard's own calls
    close(fds[0]);
    EXPECT_EQ(wrote, -1);
    // Once the guard is gone SIGPIPE must be unblocked again and nothing may be pending, so a
    // SIGPIPE the write raised while blocked must have been taken back first.
    EXPECT_FALSE(sigpipe_in(thread_mask()));
    EXPECT_FALSE(sigpipe_in(pending_signals()));
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A SIGPIPE already blocked and pending before the guard exists belongs to the caller: the guard
// must leave it pending and leave it blocked.
TEST(LibraryLock, ASigpipePendingBeforehandStaysTheCallersAndSoDoesItsMask) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t earlier;
    pthread_sigmask(SIG_BLOCK, &pipe, &earlier);
    pthread_kill(pthread_self(), SIGPIPE);
    { SigpipeGuard guard; }
    EXPECT_TRUE(sigpipe_in(pending_signals()));
    EXPECT_TRUE(sigpipe_in(thread_mask()));
    const timespec no_wait{0, 0};
    // A zero timeout takes the pending SIGPIPE without waiting; getting SIGPIPE back proves it
    // survived the guard, and taking it stops it firing once the earlier mask is restored.
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &no_wait), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &earlier, nullptr);
}

// Empty, "/" and "\" paths all give the bare share; leading and trailing slashes are dropped, each
// "/" turns into "\" with doubled ones kept doubled, and %, # and non-ASCII characters pass
// unchanged.
TEST(Unc, BuildsFromShareAndPath) {
    struct Case {
        const char* path;
        const char* unc;
    };
    const Case cases[] = {
        {"", R"(\\nas\books)"},
        {"/", R"(\\nas\books)"},
        {"\\", R"(\\nas\books)"},
        {"/Calibre Library/", R"(\\nas\books\Calibre Library)"},
        {"a//b", R"(\\nas\books\a\\b)"},
        {"Author/Title (1)/cover.jpg", R"(\\nas\books\Author\Title (1)\cover.jpg)"},
        {"50%41/é#", R"(\\nas\books\50%41\é#)"},
    };
    SmbNetBackend backend(SmbConn{"nas", "u", "p", ""});
    for (const Case& c : cases) {
        auto unc = backend.unc("books", c.path);
        ASSERT_TRUE(unc) << c.path;
        EXPECT_EQ(*unc, c.unc) << c.path;
    }
}

// Each error names the whole UNC built with the test path x and the refused character, such as '@'
// or ':' in a host and '/', '%', '?', '#', ';' or '\' in a share; a control character is reported
// without being shown.
TEST(Unc, RefusesHostsAndSharesThatWouldChangeTheUrl) {
    struct Case {
        const char* host;
        const char* share;
        const char* text;
    };
    const Case cases[] = {
        {"", "books", R"(bad UNC \\\books\x: empty host)"},
        {"nas", "", R"(bad UNC \\nas\\x: empty share)"},
        {"u@evil", "books", R"(bad UNC \\u@evil\books\x: character '@' not allowed in host)"},
        {"nas:139", "books", R"(bad UNC \\nas:139\books\x: character ':' not allowed in host)"},
        {"nas", "bo/oks", R"(bad UNC \\nas\bo/oks\x: character '/' not allowed in share)"},
        {"nas", "bo%2Foks", R"(bad UNC \\nas\bo%2Foks\x: character '%' not allowed in share)"},
        {"nas", "a?b", R"(bad UNC \\nas\a?b\x: character '?' not allowed in share)"},
        {"nas", "a#b", R"(bad UNC \\nas\a#b\x: character '#' not allowed in share)"},
        {"nas", "a;b", R"(bad UNC \\nas\a;b\x: character ';' not allowed in share)"},
        {"nas", "a\\b", R"(bad UNC \\nas\a\b\x: character '\' not allowed in share)"},
        {"na\ns", "books", "bad UNC \\\\na\ns\\books\\x: control character in host"},
    };
    for (const Case& c : cases) {
        SmbNetBackend backend(SmbConn{c.host, "u", "p", ""});
        auto unc = backend.unc(c.share, "x");
        ASSERT_FALSE(unc) << c.text;
        EXPECT_EQ(unc.error(), c.text);
        // The same refusal stops a connection before the library is touched.
        auto connected = backend.connect_share(c.share);
        ASSERT_FALSE(connected);
        EXPECT_TRUE(connected.error().starts_with("bad UNC ")) << connected.error();
        EXPECT_FALSE(backend.has_client());
    }
}

// Before connect_share, list and read fail with a fixed text, create no client and leave the
// progress record equal to a default SmbFetchDiag.
TEST(Backend, ListAndReadNeedAConnectedShareAndMakeNoClient) {
    SmbNetBackend backend(SmbConn{"127.0.0.1", "u", "p", ""});
    SharedFetchDiag record;
    EXPECT_EQ(backend.list_directory("").error(), "not connected: connect_share first");
    EXPECT_EQ(backend.read_file_shared_progress("a", &record).error(),
              "not connected: connect_share first");
    EXPECT_FALSE(backend.has_client());
    EXPECT_EQ(record.snapshot(), SmbFetchDiag{});
    // A log-in makes a client but connects nothing.
    ASSERT_TRUE(backend.login("v", std::nullopt, "D"));
    EXPECT_TRUE(backend.has_client());
    EXPECT_EQ(backend.list_directory("").error(), "not connected: connect_share first");
}

// A 256-byte user name is one byte past the limit; connect_share must refuse rather than shorten
// it, and the error must not echo the name, checked as no run of 20 'u'.
TEST(Backend, OverlongCredentialsFailInsteadOfBeingCut) {
    SmbNetBackend backend(SmbConn{"127.0.0.1", std::string(256, 'u'), "p", ""});
    auto connected = backend.connect_share("library");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "user name, password or domain longer than 255 bytes");
    EXPECT_EQ(connected.error().find(std::string(20, 'u')), std::string::npos);
}

// Each errno the library reports, in the phase it is reported, lands in the intended kind.
TEST(SmbErr, RendersErrnoSoClassificationGivesTheIntendedKind) {
    struct Case {
        int errno_value;
        const char* phase;
        Kind kind;
        bool transient;
        const char* text;  // exact when given
    };
    const Case cases[] = {
        {EACCES, "connect", Kind::AuthFailed, false,
         "ServerError(STATUS_LOGON_FAILURE): Server returned an error message with status: "
         "Logon Failure."},
        {EACCES, "open", Kind::AuthFailed, false,
         "ServerError(STATUS_ACCESS_DENIED): Server returned an error message with status: "
         "Access Denied."},
        {ENOENT, "connect", Kind::NotFound, false,
         "ServerError(STATUS_BAD_NETWORK_NAME): Server returned an error message with status: "
         "Bad Network Name."},
        {ENOENT, "open", Kind::NotFound, false,
         "ServerError(STATUS_OBJECT_NAME_NOT_FOUND): Server returned an error message with "
         "status: Object Name Not Found."},
        {EBUSY, "open", Kind::SharingViolation, false,
         "ServerError(STATUS_SHARING_VIOLATION): Server returned an error message with status: "
         "Sharing Violation."},
        {EINVAL, "open", Kind::NotFound, false, nullptr},
        {EISDIR, "open", Kind::Unreachable, false, "not a file"},
        {ENOTDIR, "list", Kind::Unreachable, false, "not a directory"},
        {ECONNREFUSED, "connect", Kind::Unreachable, true,
         "IO Error: Connection refused (os error 111)"},
        {ETIMEDOUT, "connect", Kind::Unreachable, true, "Operation timed out: connect, took >10s"},
        {ECONNRESET, "read", Kind::Unreachable, true, nullptr},
        {ECONNABORTED, "read", Kind::Unreachable, true,
         "IO Error: Connection reset (os error 103)"},
        {ESHUTDOWN, "read", Kind::Unreachable, true, "IO Error: Connection reset (os error 108)"},
        {EPIPE, "read", Kind::Unreachable, true, nullptr},
        {EHOSTUNREACH, "connect", Kind::Unreachable, true, nullptr},
        {ENETUNREACH, "connect", Kind::Unreachable, true, nullptr},
        {EIO, "read", Kind::Unreachable, false, nullptr},
    };
    // smb_err renders an errno in the words of the phase: EACCES reads as a logon failure while
    // connecting but access denied while opening, and ENOENT as a bad network name while
    // connecting but a missing object name while opening.
    for (const Case& c : cases) {
        const std::string text = smb_err(c.errno_value, c.phase);
        SCOPED_TRACE(text);
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(classify_error(text).kind, c.kind);
        EXPECT_EQ(is_transient_message(text), c.transient);
        if (c.transient) {
            EXPECT_EQ(text.find("STATUS_"), std::string::npos);
        }
    }
}

TEST(ChunkedRead, TimeoutText) {
    // The arguments are chunk number, chunk count and byte count, so 3, 10 and 10'485'760 render
    // as "chunk 3/10, 10485760 bytes"; the text must classify as a transient Unreachable error.
    const std::string text = chunk_timeout_text(3, 10, 10'485'760);
    EXPECT_EQ(text, "chunk read timed out after 10s (chunk 3/10, 10485760 bytes)");
    EXPECT_EQ(classify_error(text).kind, Kind::Unreachable);
    EXPECT_TRUE(is_transient_message(text));
}

// A backend that answers connect_share from a script and counts the attempts.
class ScriptedBackend : public SmbBackend {
public:
    explicit ScriptedBackend(std::vector<std::string> failures) : failures_(std::move(failures)) {}
    SmbTextResult<void> login(std::optional<std::string>, std::optional<std::string>,
                              std::optional<std::string>) override {
        return {};
    }
    // Each call records its time, then attempt n answers failures_[n-1]: an empty string or an
    // attempt past the end of the script succeeds, anything else fails with that text. With
    // {refused, ""} the first call fails and the second succeeds.
    SmbTextResult<void> connect_share(const std::string&) override {
        times.push_back(std::chrono::steady_clock::now());
        if (times.size() > failures_.size() || failures_[times.size() - 1].empty()) return {};
        return std::unexpected(failures_[times.size() - 1]);
    }
    SmbTextResult<std::vector<SmbEntry>> list_directory(const std::string&) override {
        return std::unexpected(std::string("unused"));
    }
    std::vector<std::chrono::steady_clock::time_point> times;

private:
    std::vector<std::string> failures_;  // "" = success
};

// connect_share_retry tries again once, and only after a transient failure: a logon failure first
// stops at one attempt, and whatever the second attempt returns, success or a failure classified
// by kind, is the result, at least 800 ms after the first.
TEST(SmbClient, RetriesAShareConnectionOnceAfterATransientFailure) {
    const std::string refused = "IO Error: Connection refused (os error 111)";
    const std::string logon = smb_err(EACCES, "connect");
    const std::string timeout = "Operation timed out: connect, took >10s";
    struct Case {
        std::vector<std::string> script;
        std::size_t attempts;
        std::optional<SmbError> result;
    };
    const Case cases[] = {
        {{""}, 1, std::nullopt},
        {{refused, ""}, 2, std::nullopt},
        {{refused, logon}, 2, SmbError{Kind::AuthFailed, logon}},
        {{refused, timeout}, 2, SmbError{Kind::Unreachable, timeout}},
        {{logon, ""}, 1, SmbError{Kind::AuthFailed, logon}},
    };
    for (const Case& c : cases) {
        ScriptedBackend backend(c.script);
        SmbClient client(backend);
        auto result = client.connect_share_retry("pooled", "library");
        ASSERT_EQ(backend.times.size(), c.attempts);
        if (c.result) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.result);
        } else {
            EXPECT_TRUE(result);
        }
        if (c.attempts == 2) {
            EXPECT_GE(backend.times[1] - backend.times[0], 800ms);
        }
    }
}

TEST(SmbClient, ShouldRetryOnlyTransientTexts) {
    for (const char* op : {"pooled", "pooled-retry", "list"}) {
        EXPECT_TRUE(SmbClient::should_retry(op, "Connection refused (os error 61)"));
        EXPECT_FALSE(SmbClient::should_retry(op, "Logon failure"));
        EXPECT_FALSE(SmbClient::should_retry(op, "STATUS_OBJECT_NAME_NOT_FOUND"));
    }
}

// keep_entry takes the return time, the current time and a third value: idle 89.9 s is kept, 90 s
// is not; with no idle time a third value of 7 keeps and 8 refuses, matching the cap of eight per
// key.
TEST(Pool, KeepEntry) {
    const MonoTime t0{std::chrono::hours(1)};
    EXPECT_TRUE(keep_entry(t0, t0 + 89'900ms, 0));
    EXPECT_FALSE(keep_entry(t0, t0 + 90s, 0));
    EXPECT_TRUE(keep_entry(t0, t0 - 5s, 7));  // a clock that went back counts as no idle time
    EXPECT_FALSE(keep_entry(t0, t0, 8));
}

class FakeClockPool : public ::testing::Test {
protected:
    MonoTime now{std::chrono::hours(1)};
    SessionPool sessions{[this] { return now; }};
    const SmbConn conn{"127.0.0.9", "u", "p", "D"};
    const PoolKey key = PoolKey::of(conn, "library");

    // Sets the clock to one hour plus at, checks in a new unconnected backend and returns its
    // address, kept only to identify it in later checks.
    const SmbNetBackend* put(std::chrono::milliseconds at) {
        now = MonoTime{std::chrono::hours(1)} + at;
        auto backend = std::make_unique<SmbNetBackend>(conn);
        const SmbNetBackend* id = backend.get();
        sessions.checkin(key, std::move(backend));
        return id;
    }
    // Moves the clock the same way and checks out for key; a failure is recorded and an empty
    // Checkout is returned so the test can go on.
    Checkout take(std::chrono::milliseconds at) {
        now = MonoTime{std::chrono::hours(1)} + at;
        auto got = sessions.checkout(key, conn, "library");
        EXPECT_TRUE(got);
        return got ? std::move(*got) : Checkout{};
    }
};

// The session returned last is handed out and counted as reused; the ones left come back in
// reverse order, b before a.
TEST_F(FakeClockPool, TakesTheLastAndKeepsTheRestReversed) {
    const auto* a = put(0ms);
    const auto* b = put(1ms);
    const auto* c = put(2ms);
    Checkout got = take(3ms);
    EXPECT_EQ(got.backend.get(), c);
    EXPECT_TRUE(got.reused);
    EXPECT_EQ(got.evicted, 0u);
    EXPECT_EQ(sessions.idle_sessions(key), (std::vector<const SmbNetBackend*>{b, a}));
}

// At 100 s the session put at 0 s has been idle 100 s and the one put at 10 ms 99.99 s, both past
// 90 s, so both are evicted and counted; b, idle 50 s, is handed out.
TEST_F(FakeClockPool, EvictsSessionsIdleFor90Seconds) {
    const auto* a = put(0ms);
    const auto* b = put(50'000ms);
    put(10ms);  // returned last but idle longest: evicted before b is chosen
    Checkout got = take(100'000ms);
    EXPECT_EQ(got.backend.get(), b);
    EXPECT_EQ(got.evicted, 2u);
    EXPECT_TRUE(sessions.idle_sessions(key).empty());
    (void)a;
    // 89.9 s is still young.
    const auto* d = put(200'000ms);
    EXPECT_EQ(take(289'900ms).backend.get(), d);
}

TEST_F(FakeClockPool, KeepsAtMostEightPerKey) {
    std::vector<const SmbNetBackend*> ids;
    ids.reserve(9);
    for (int i = 0; i < 9; ++i) ids.push_back(put(std::chrono::milliseconds(i)));
    auto idle = sessions.idle_sessions(key);
    ASSERT_EQ(idle.size(), 8u);  // the ninth was discarded
    // With no checkout the list keeps check-in order, so it ends with ids[7], the last one
    // accepted.
    EXPECT_EQ(idle.back(), ids[7]);
    // Another key has its own list.
    PoolKey other = key;
    other.pass = "P";
    EXPECT_TRUE(sessions.idle_sessions(other).empty());
}

// PoolKey::of lays the texts out as host, share, user, domain and password; equality is exact, so
// a change of case or a trailing space makes another key, and equal keys hash alike.
TEST(PoolKey, ComparesAllFiveTextsExactly) {
    const SmbConn conn{"nas", "bob", "pw", "WG"};
    const PoolKey key = PoolKey::of(conn, "books");
    EXPECT_EQ(key, (PoolKey{"nas", "books", "bob", "WG", "pw"}));
    for (const PoolKey& changed :
         {PoolKey{"NAS", "books", "bob", "WG", "pw"}, PoolKey{"nas", "books ", "bob", "WG", "pw"},
          PoolKey{"nas", "books", "bob", "WG", "pw2"},
          PoolKey{"nas", "books", "bob", "wg", "pw"}}) {
        EXPECT_NE(key, changed);
    }
    EXPECT_EQ(PoolKeyHash{}(key), PoolKeyHash{}(PoolKey::of(conn, "books")));
}

// After an update throws the record stays broken: snapshot gives nothing, later updates are
// dropped without throwing, and snapshot_chunks leaves out as it was, so neither the half-written
// chunks_total of 9 nor the earlier chunks_done of 1 shows.
TEST(SharedFetchDiag, AFailedUpdateBreaksTheRecord) {
    SharedFetchDiag record;
    note(&record, [](SmbFetchDiag& d) { d.chunks_done = 1; });
    EXPECT_THROW(note(&record,
                      [](SmbFetchDiag& d) {
                          d.chunks_total = 9;
                          throw std::runtime_error("mid-update");
                      }),
                 std::runtime_error);
    EXPECT_TRUE(record.broken());
    EXPECT_EQ(record.snapshot(), std::nullopt);
    note(&record, [](SmbFetchDiag& d) { d.chunks_done = 5; });  // ignored, no throw
    SmbFetchDiag out;
    out.bytes = 7;
    snapshot_chunks(&record, out);
    EXPECT_EQ(out.chunks_done, 0u);
    EXPECT_EQ(out.bytes, 7u);
    note(nullptr, [](SmbFetchDiag& d) { d.bytes = 1; });  // no record: nothing happens
}

// Ending the process while another thread is inside the library: the end waits for that call
// and keeps everyone else out, so the library's own clean-up never runs under a caller; a call
// that does not end in time ends the process at once, with its status.
std::atomic<bool> g_call_ended{false};

// Runs at exit and tells by its one line whether the call in progress had ended before exit
// handlers ran; the death tests match this output.
void report_call_at_clean_up() {
    std::fputs(g_call_ended.load() ? "clean-up after the call\n" : "clean-up during the call\n",
               stderr);
}

// One detached thread holds the library lock for call and then marks it ended; another takes the
// lock in a loop and prints if it gets in after the call; exit(3) starts while the first still
// holds the lock.
[[noreturn]] void exit_during_a_call(std::chrono::milliseconds call) {
    std::atexit(report_call_at_clean_up);  // before the library lock's, so it runs after it
    std::atomic<bool> inside{false};
    std::thread([&] {
        auto lock = lock_library();
        inside = true;
        std::this_thread::sleep_for(call);
        g_call_ended = true;
    }).detach();
    while (!inside.load()) std::this_thread::sleep_for(1ms);
    std::thread([] {
        for (;;) {
            auto lock = lock_library();
            if (g_call_ended.load()) std::fputs("entered after the call\n", stderr);
        }
    }).detach();
    std::exit(3);
}

// A 300 ms call ends inside the wait: the process exits with 3 and prints only the after-call
// line, so no caller entered after it and the handler ran after the call.
TEST(LibraryLock, TheProcessEndsAfterTheCallInProgressAndNoneAfterIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_during_a_call(300ms), ::testing::ExitedWithCode(3),
                "^clean-up after the call\n$");
}

TEST(LibraryLock, ACallThatDoesNotEndInTimeEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    // An hour-long call outlasts kLibraryExitWait: status 3 and no output at all, so the process
    // ended without running the exit handler registered above, within kLibraryExitWait plus 30 s.
    EXPECT_EXIT(exit_during_a_call(1h), ::testing::ExitedWithCode(3), "^$");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLibraryExitWait + 30s);
}

}  // namespace
}  // namespace tomekeep_core::smb
