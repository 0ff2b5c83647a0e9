// The credential cascade against the stand-in Kobo on [::1] (only these tests use that
// address, so the sshd log lines "from ::1" after a snapshot are this test's requests), and
// the host-key record against the second device on 127.0.0.4, whose key can change.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kobo/ssh/credentials.h"
#include "kobo/ssh/host_keys.h"
#include "kobo/ssh/ssh.h"
#include "testing/kobo_peer.h"

namespace tomekeep_core::kobo::ssh {
namespace {

namespace fs = std::filesystem;
using tomekeep_testing::env;
using tomekeep_testing::PeerTest;
using tomekeep_testing::read_file;

// Private: ssh refuses its own files when others may write them.
void write_file(const fs::path& path, std::string_view content) {
    // Mode 0600 is passed on every call, so the config files written by SshLogin::config are
    // readable and writable by the owner only.
    tomekeep_testing::write_file(path, content, 0600);
}

// Tallies of sshd verdict lines for one client address; tests compare them with how many
// credentials the cascade should have sent.
struct AuthLines {
    int failed = 0;
    int accepted = 0;
    int other = 0;  // any other authentication verdict, e.g. "Postponed"
};

// Reads the sshd log from `offset` on and counts the verdict lines of requests from `from`.
AuthLines count_auth_lines(const std::string& log, std::size_t offset, const std::string& from) {
    AuthLines n;
    // Clamping the offset keeps substr from throwing when the log is shorter than the snapshot;
    // such a log gives an empty tail and zero counts.
    std::istringstream in(log.substr(std::min(offset, log.size())));
    std::string line;
    // The trailing " port " keeps a `from` of "::1" from matching a longer address that begins
    // with it, as in "Failed password for root from ::1 port 50000 ssh2".
    const std::string tag = " for root from " + from + " port ";
    while (std::getline(in, line)) {
        if (line.find(tag) == std::string::npos) continue;
        // Only lines that start with a verdict word are counted; other lines carrying the same tag
        // fall through all three branches.
        if (line.starts_with("Failed ")) {
            ++n.failed;
        } else if (line.starts_with("Accepted ")) {
            ++n.accepted;
        } else if (line.starts_with("Postponed ")) {
            // Postponed lines go to `other`, which only the host-key test reads, to require that
            // no verdict of any kind was logged.
            ++n.other;
        }
    }
    return n;
}

// sshd writes its verdicts through its monitor process, a moment after the client has its
// answer; every connection's last line is "Connection closed by ...", so wait for that.
std::string log_after_close(const fs::path& log, std::size_t offset, const std::string& from) {
    // Without a leading " from ", the tag also fits "Connection closed by ... ::1 port N" lines,
    // which name the client differently from verdict lines.
    const std::string tag = from + " port ";
    // At most 100 polls 50 ms apart, so the wait for the close line gives up after about five
    // seconds.
    for (int i = 0; i < 100; ++i) {
        std::string text = read_file(log);  // not const: returned, so moved
        std::istringstream in(text.substr(std::min(offset, text.size())));
        std::string line;
        while (std::getline(in, line)) {
            // Any close line from this address after the snapshot ends the wait; the whole text is
            // returned because count_auth_lines cuts at the offset itself.
            if (line.starts_with("Connection closed by ") && line.find(tag) != std::string::npos)
                return text;
        }
        ::usleep(50 * 1000);
    }
    // After the last poll the current log is returned anyway, and the counts hold whatever
    // verdicts had arrived by then.
    return read_file(log);
}

// The exact refusal text of the cascade for the address [::1], with the same shape as failed() in
// the unit test.
std::string failed_text(const std::string& detail) {
    return "SSH auth failed for [::1] (" + detail + ") \u2014 check Settings \u2192 Kobo.";
}

// Every request goes to [::1], so the sshd lines tagged "from ::1" after a snapshot belong to
// these tests.
class SshLogin : public PeerTest {
protected:
    // Passed to ssh_sync with its brackets; parse_device_address strips them for the connection,
    // while the host-key record keeps them.
    const std::string host_ = "[::1]";

    // Runs "echo ok" and counts the sshd verdicts it caused.
    std::pair<SshResult, AuthLines> login(const SshAuth& auth) {
        const fs::path log = env("TEST_KOBO_SSHD_LOG");
        // The log's byte size before the call is the snapshot; only lines written after it are
        // counted.
        const std::size_t before = read_file(log).size();
        // A 10 s limit bounds the connection step at 15 s and the output phase at 20 s.
        SshResult r = ssh_sync(auth, host_, "echo ok", 10);
        // Both helpers take the bare "::1", the form sshd writes in its log lines.
        return {r, count_auth_lines(log_after_close(log, before, "::1"), before, "::1")};
    }

    // Because the wrong password begins with the real one, checking that the real password is
    // absent from the output also shows the wrong one was not echoed.
    SshAuth wrong_password() const {
        return SshAuth{SshAuth::Password{env("TEST_KOBO_PASS") + "-wrong"}};
    }

    // Copies a test key under a default name the cascade looks for in ~/.ssh; overwriting lets a
    // test replace a key copied earlier.
    void install(const std::string& key_name, const std::string& as) {
        fs::copy_file(key(key_name), home_ / ".ssh" / as, fs::copy_options::overwrite_existing);
    }
    void config(const std::string& text) { write_file(home_ / ".ssh" / "config", text); }
};

// A password request with no key or agent around gives exactly one Failed line: the password is
// not retried.
TEST_F(SshLogin, WrongPasswordAloneIsRejectedOnce) {
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.output, failed_text("password rejected"));
    EXPECT_EQ(r.output.find(env("TEST_KOBO_PASS")), std::string::npos);
    EXPECT_EQ(lines.failed, 1);
    EXPECT_EQ(lines.accepted, 0);
}

// No step of this test installs id_ed25519, so the key cannot be loaded and the cascade fails
// before any request, hence no verdict lines.
TEST_F(SshLogin, MissingDefaultKeyIsUnreadable) {
    auto [r, lines] = login(SshAuth{SshAuth::Key{default_key_file()}});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.output, failed_text("id_ed25519 unreadable"));
    EXPECT_EQ(lines.failed + lines.accepted, 0);
}

// Passphrase-protected keys, ed25519 and RSA in PEM, given as the request's key, count as
// unreadable: no prompt, nothing sent to sshd.
TEST_F(SshLogin, PassphraseKeyAsRequestIsUnreadableWithoutPrompt) {
    for (const char* name : {"kobo_ed25519_pass", "kobo_rsa_pem_pass"}) {
        auto [r, lines] = login(SshAuth{SshAuth::Key{key(name)}});
        EXPECT_EQ(r.code, 255) << name;
        EXPECT_EQ(r.output, failed_text(std::string(name) + " unreadable"));
        EXPECT_EQ(lines.failed + lines.accepted, 0) << name;
    }
}

// The config keys need passphrases and are skipped without a request, so the single Failed line is
// the request's stranger key and the installed id_ed25519 is then accepted.
TEST_F(SshLogin, PassphraseKeyInConfigCostsNothing) {
    config("IdentityFile " + key("kobo_ed25519_pass").string() + "\nIdentityFile " +
           key("kobo_rsa_pem_pass").string() + "\n");
    install("kobo_ed25519", "id_ed25519");
    auto [r, lines] = login(SshAuth{SshAuth::Key{key("stranger_1")}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "ok");
    EXPECT_EQ(lines.failed, 1);  // the stranger only
    EXPECT_EQ(lines.accepted, 1);
    // The record keys the address with its brackets.
    const std::string record = read_file(host_keys::record_path());
    EXPECT_TRUE(record.starts_with("[::1] ssh-ed25519 ")) << record;
}

// The same id_rsa, reached through the config with a doubled slash and through the defaults, goes
// out once: two Failed lines, the password and that key.
TEST_F(SshLogin, KeyInConfigAndDefaultsIsOfferedOnce) {
    install("stranger_2", "id_rsa");
    config("Host ::1 [::1]\n  IdentityFile ~/.ssh//id_rsa\n");
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.output, failed_text("password rejected; keys tried: id_rsa"));
    EXPECT_EQ(lines.failed, 2);
}

// Five Failed lines fill the budget (the password and stranger_1 to stranger_4); stranger_5, the
// agent and the installed id_ed25519 are never offered.
TEST_F(SshLogin, SpentBudgetIsNotedTwice) {
    std::string text;
    for (int i = 1; i <= 5; ++i)
        text += "IdentityFile " + key("stranger_" + std::to_string(i)).string() + "\n";
    config(text);
    install("kobo_ed25519", "id_ed25519");  // would be accepted, but no budget is left for it
    ::setenv("SSH_AUTH_SOCK", env("TEST_SSH_AGENT_SOCK").c_str(), 1);
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(
        r.output,
        failed_text("password rejected; stopped: attempt budget spent; stopped: attempt budget "
                    "spent; keys tried: stranger_1, stranger_2, stranger_3, stranger_4"));
    EXPECT_EQ(lines.failed, 5);
    EXPECT_EQ(lines.accepted, 0);
}

// After the password and stranger_1, three attempts are left for the agent; it considers four
// identities and reports all four refused, though only three reach sshd: 1 + 1 + 3 = 5 Failed
// lines.
TEST_F(SshLogin, AgentOffersAtMostFourIdentitiesWithinTheBudget) {
    config("IdentityFile " + key("stranger_1").string() + "\n");
    ::setenv("SSH_AUTH_SOCK", env("TEST_SSH_AGENT6_SOCK").c_str(), 1);
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.output, failed_text("password rejected; agent: 4 refused; keys tried: stranger_1"));
    EXPECT_EQ(lines.failed, 5);
}

// The agent holds an identity the device accepts, so after the refused password one Failed and one
// Accepted line follow.
TEST_F(SshLogin, AgentSignsThroughTheRelay) {
    ::setenv("SSH_AUTH_SOCK", env("TEST_SSH_AGENT_SOCK").c_str(), 1);
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "ok");
    EXPECT_EQ(lines.failed, 1);
    EXPECT_EQ(lines.accepted, 1);
}

// A socket file nobody listens on, then no SSH_AUTH_SOCK at all: both times the cascade goes on to
// the installed default key with no extra verdict.
TEST_F(SshLogin, DeadOrMissingAgentIsSkippedSilently) {
    install("kobo_ed25519", "id_ed25519");
    const fs::path dead = root_ / "dead.sock";
    {
        // Binding creates the socket file; closing it without listen leaves a path whose connect
        // is refused.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, dead.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the socket file stays; nobody listens
    }
    // The empty entry means the variable is unset for that round.
    for (const std::string& sock : {dead.string(), std::string()}) {
        if (sock.empty()) {
            ::unsetenv("SSH_AUTH_SOCK");
        } else {
            ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        }
        auto [r, lines] = login(wrong_password());
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(lines.failed, 1);
        EXPECT_EQ(lines.accepted, 1);
    }
}

// With HOME set but empty, the default key .ssh/id_ed25519 is found relative to the working
// folder, while no config is read at all.
TEST_F(SshLogin, EmptyHomeMeansRelativeDefaultKeysAndNoConfig) {
    // A config in the working folder's .ssh must not be read: it would offer a stranger.
    const fs::path work = root_ / "work";
    fs::create_directories(work / ".ssh");
    fs::copy_file(key("kobo_ed25519"), work / ".ssh" / "id_ed25519");
    write_file(work / ".ssh" / "config", "IdentityFile " + key("stranger_3").string() + "\n");
    // chdir changes the folder of the whole process; the relative .ssh path resolves against it.
    ASSERT_EQ(::chdir(work.c_str()), 0);
    ::setenv("HOME", "", 1);
    auto [r, lines] = login(wrong_password());
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(lines.failed, 1);
    EXPECT_EQ(lines.accepted, 1);
    // Back to / so later tests do not resolve relative paths inside this test's temp folder.
    ASSERT_EQ(::chdir("/"), 0);
}

// ---- host-key record, on the second device ----

class SshHostKey : public PeerTest {
protected:
    // The second device, whose host key the rekey script can change.
    std::string host() const { return env("TEST_KOBO2_HOST"); }
    // Logs in with the fixed test key, so only the host-key check decides whether the call
    // succeeds.
    SshResult call() const {
        return ssh_sync(SshAuth{SshAuth::Key{env("TEST_KOBO_KEY")}}, host(), "echo ok", 10);
    }
    // The expected record line: the address, then the key type and base64 read as the first two
    // words of the device's host-key file, so any trailing comment is dropped.
    std::string current_key_line() const {
        std::istringstream in(read_file(env("TEST_KOBO2_HOSTKEY")));
        std::string type, b64;
        in >> type >> b64;
        return host() + " " + type + " " + b64 + "\n";
    }
    // An ASSERT in a void helper returns from it; a non-zero exit of the script marks the test
    // failed.
    void rekey() const { ASSERT_EQ(std::system(("sh " + env("TEST_KOBO2_REKEY")).c_str()), 0); }
};

TEST_F(SshHostKey, RecordedRefusedWhenChangedAndForgotten) {
    SshResult first = call();
    ASSERT_EQ(first.code, 0) << first.output;
    // The first call to an unrecorded host succeeds and records its current key.
    EXPECT_EQ(read_file(host_keys::record_path()), current_key_line());
    struct stat st {};
    ASSERT_EQ(::stat(host_keys::record_path().c_str(), &st), 0);
    // The record file is created owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    rekey();
    const fs::path log = env("TEST_KOBO2_SSHD_LOG");
    const std::size_t before = read_file(log).size();
    // After rekeying, the call ends as a connect failure with code -1 and names the mismatch.
    SshResult changed = call();
    EXPECT_EQ(changed.code, -1);
    EXPECT_TRUE(changed.output.starts_with("ssh connect failed: ")) << changed.output;
    EXPECT_NE(changed.output.find("differs"), std::string::npos) << changed.output;
    const AuthLines lines =
        count_auth_lines(log_after_close(log, before, "127.0.0.1"), before, "127.0.0.1");
    // No verdict of any kind, Postponed included: the mismatch stops the call before any
    // credential is sent.
    EXPECT_EQ(lines.failed + lines.accepted + lines.other, 0);

    // Forgetting this host lets the next call record the new key; forgetting an address that was
    // never recorded also returns nothing.
    EXPECT_EQ(forget_host_key(host()), std::nullopt);
    EXPECT_EQ(forget_host_key("192.0.2.1"), std::nullopt);  // no entry is fine
    SshResult again = call();
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(read_file(host_keys::record_path()), current_key_line());
}

TEST_F(SshHostKey, UnreadableRecordFailsTheCall) {
    // A folder at the record path exists, but reading it fails, so the call ends as a connect
    // failure instead of going on.
    fs::create_directories(host_keys::record_path());  // exists, but reading it fails
    SshResult r = call();
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(r.output.starts_with("ssh connect failed: cannot read the host key record"))
        << r.output;
}

// A line for another address survives both the new record, appended after it, and the forget,
// which removes only this host's line.
TEST_F(SshHostKey, OtherEntriesSurviveAForget) {
    write_file(host_keys::record_path(), "192.0.2.1 ssh-ed25519 AAAA\n");
    SshResult r = call();
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(read_file(host_keys::record_path()),
              "192.0.2.1 ssh-ed25519 AAAA\n" + current_key_line());
    EXPECT_EQ(forget_host_key(host()), std::nullopt);
    EXPECT_EQ(read_file(host_keys::record_path()), "192.0.2.1 ssh-ed25519 AAAA\n");
}

}  // namespace
}  // namespace tomekeep_core::kobo::ssh
