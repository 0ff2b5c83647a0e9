// Pure parts of the SSH transport: addresses, the marker line, timers, the SSH config and
// key paths, and the credential cascade's accounting against a scripted server.
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kobo/ssh/credentials.h"
#include "kobo/ssh/ssh_internal.h"

namespace tomekeep_core::kobo::ssh {
namespace {

namespace fs = std::filesystem;

// Only dotted IPv4 and bracketed IPv6 pass, the brackets stripped; spaces, ports, host names, bare
// IPv6, bracketed IPv4 and three-part addresses are refused.
TEST(SshAddress, OnlyIpLiteralsPass) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"[::1]", "::1"},
        {"[fe80::1:2]", "fe80::1:2"},
        {"kobo.local", std::nullopt},
        {" 127.0.0.1", std::nullopt},
        {"127.0.0.1 ", std::nullopt},
        {"127.0.0.1:22", std::nullopt},
        {"::1", std::nullopt},
        {"::1:22", std::nullopt},
        {"[::1]:22", std::nullopt},
        {"[127.0.0.1]", std::nullopt},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& [address, host] : cases)
        EXPECT_EQ(parse_device_address(address), host) << address;
}

// A rejected address returns "bad kobo ip: " with the exact text passed, before any connection, so
// no phase timer moves.
TEST(SshAddress, BadAddressEndsAtOnceWithoutTimers) {
    reset_phase_ms();
    for (const char* address : {"kobo.local", " 127.0.0.1", "127.0.0.1:22", "::1"}) {
        SshResult r = ssh_sync(SshAuth{SshAuth::Password{"x"}}, address, "echo hi", 1);
        EXPECT_EQ(r.output, std::string("bad kobo ip: ") + address);
        EXPECT_EQ(r.code, -1);
    }
    const PhaseTimes t = phase_ms();
    EXPECT_EQ(t.connect_ms + t.auth_ms + t.xfer_ms, 0u);
}

TEST(SshSplitTrailer, Table) {
    // The marker these rows are split on; any other text is ordinary output.
    const std::string m = "KOBO_EXIT_42_7";
    struct Case {
        std::string output;
        std::optional<std::pair<std::string, std::int32_t>> want;
    };
    // Rows show that the first marker with a valid status wins and earlier bad ones stay in the
    // text, a status must run to the end of its line (":1-2" is not read as 1), the range is
    // exactly 32-bit (2147483648 fails, -2147483648 passes), and a lone lead byte becomes a single
    // U+FFFD.
    const Case cases[] = {
        {"hi\n" + m + ":0\n", std::pair{std::string("hi"), 0}},
        {"a\r\nb\r\n\r\n" + m + ":0\n", std::pair{std::string("a\nb"), 0}},
        {"a\rb\n" + m + ":3", std::pair{std::string("a\nb"), 3}},
        {"abc" + m + ":0\n", std::pair{std::string("abc"), 0}},  // not anchored to a line start
        {m + ":124\n", std::pair{std::string(""), 124}},
        {m + ":-5\n", std::pair{std::string(""), -5}},
        {m + ":x\nok\n" + m + ":7\n", std::pair{m + ":x\nok", 7}},
        {m + ":$?\n" + m + ":1\n", std::pair{m + ":$?", 1}},
        {m + ":1-2\n", std::nullopt},
        {m + ":-\n", std::nullopt},
        {m + ":2147483648\n", std::nullopt},
        {m + ":-2147483648\n",
         std::pair{std::string(""), std::numeric_limits<std::int32_t>::min()}},
        {m + ":99999999999\n" + m + ":2\n", std::pair{m + ":99999999999", 2}},
        {"\xC2\xA0 x \xE2\x80\x83\n" + m + ":0", std::pair{std::string("x"), 0}},  // Unicode spaces
        {"caf\xC3\n" + m + ":0", std::pair{std::string("caf\xEF\xBF\xBD"), 0}},    // lossy once
        {"KOBO_EXIT_42_70:5\n", std::nullopt},  // another call's marker is not ours
        {"no marker\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = split_trailer(c.output, m);
        // "KOBO_EXIT_42_70:5" holds "KOBO_EXIT_42_7" followed by "0:5": the needle needs ':'.
        EXPECT_EQ(got, c.want) << c.output;
    }
}

// A start 1.5 s back adds at least 1500 ms to the 10 already held; a start one hour ahead adds 0
// instead of wrapping the unsigned timer.
TEST(SshStamp, AddsWholeMillisecondsOnceAndSaturatesNegative) {
    std::atomic<std::uint64_t> timer{10};
    const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    const std::uint64_t added = stamp(timer, start);
    EXPECT_GE(added, 1500u);
    EXPECT_EQ(timer.load(), 10 + added);
    EXPECT_EQ(stamp(timer, std::chrono::steady_clock::now() + std::chrono::hours(1)), 0u);
}

TEST(SshConfig, Table) {
    struct Case {
        const char* config;
        std::vector<std::string> want;
    };
    // IdentityFile is read with a blank, "=" or tab, in any case; quotes are removed only in
    // matching pairs, so "odd' stays as written.
    const Case cases[] = {
        {"IdentityFile a\nIdentityFile=b\nIdentityFile = c\nidentityfile\td\n",
         {"a", "b", "c", "d"}},
        {"IdentityFile \"/x/with blank\"\nIdentityFile '/y'\nIdentityFile \"odd'\n",
         {"/x/with blank", "/y", "\"odd'"}},
        {"Host 192.0.2.*\n  IdentityFile k1\nHost other\n  IdentityFile k2\n", {"k1"}},
        {"Host * !192.0.2.7\n  IdentityFile k1\n", {}},
        {"Host 192.0.2.?\n  IdentityFile k1\nHost 192.0.2.?7\n  IdentityFile k2\n", {"k1"}},
        {"Host 192.0.2.7\n  IdentityFile k1\nMatch all\n  IdentityFile k2\nHost *\n  IdentityFile "
         "k3\n",
         {"k1", "k3"}},
        {"IdentityFile top\nHost\n  IdentityFile none\n", {"top"}},
        {"# IdentityFile no\n\n   \r\nIdentityFile yes\r\nIdentityFile\n", {"yes"}},
        {"HOST 192.0.2.7 other\nIDENTITYFILE up\n", {"up"}},
        {"Host *2.7*\nIdentityFile star\n", {"star"}},
        {"Host 192.0.2.70\nIdentityFile exact\n", {}},
        {"IdentityFile\xE2\x80\x83"
         "em\xE2\x80\x83\n",
         {"em"}},  // Unicode white space
    };
    for (const auto& c : cases)
        EXPECT_EQ(config_identity_files(c.config, "192.0.2.7"), c.want) << c.config;
}

// "*" spans any run, dots included, "?" exactly one character, letters match in any case, brackets
// are literal, the whole name must match, and an empty pattern matches nothing.
TEST(SshHostPattern, Table) {
    EXPECT_TRUE(host_pattern_matches("*", "192.0.2.7"));
    EXPECT_TRUE(host_pattern_matches("*.*.*.*", "192.0.2.7"));
    EXPECT_TRUE(host_pattern_matches("192.0.2.*", "192.0.2.7"));
    EXPECT_TRUE(host_pattern_matches("1*2*7", "192.0.2.7"));
    EXPECT_TRUE(host_pattern_matches("KOBO", "kobo"));
    EXPECT_TRUE(host_pattern_matches("[::1]", "[::1]"));
    EXPECT_TRUE(host_pattern_matches("a**", "a"));
    EXPECT_FALSE(host_pattern_matches("192.0.2.?", "192.0.2.77"));
    EXPECT_FALSE(host_pattern_matches("192.0.2", "192.0.2.7"));
    EXPECT_FALSE(host_pattern_matches("", "x"));
    EXPECT_FALSE(host_pattern_matches("*8", "192.0.2.7"));
}

// Leaves both variables unset after each test, so later home lookups in the process see neither.
class SshHome : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("HOME");
        ::unsetenv("USERPROFILE");
    }
};

// HOME wins over USERPROFILE even when empty; "~" expands only as the whole path or a "~/" prefix,
// so "~user" and an inner "~" stay as written.
TEST_F(SshHome, HomeAndPathExpansion) {
    ::setenv("HOME", "/h", 1);
    ::setenv("USERPROFILE", "/w", 1);
    EXPECT_EQ(ssh_home(), "/h");
    EXPECT_EQ(expand_ssh_path("~"), fs::path("/h"));
    EXPECT_EQ(expand_ssh_path("~/.ssh/k"), fs::path("/h/.ssh/k"));
    EXPECT_EQ(expand_ssh_path("~user/k"), fs::path("~user/k"));
    EXPECT_EQ(expand_ssh_path("/abs/~/k"), fs::path("/abs/~/k"));
    EXPECT_EQ(default_key_file(), fs::path("/h/.ssh/id_ed25519"));
    ::setenv("HOME", "", 1);  // set but empty still wins, and paths become relative
    EXPECT_EQ(ssh_home(), "");
    EXPECT_EQ(default_key_file(), fs::path(".ssh/id_ed25519"));
    // With an empty home no config is read, as the login test
    // EmptyHomeMeansRelativeDefaultKeysAndNoConfig relies on.
    EXPECT_EQ(ssh_config_text(), std::nullopt);
    ::unsetenv("HOME");
    EXPECT_EQ(ssh_home(), "/w");
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(ssh_home(), "");
}

// Paths compare by lexical components: repeated slashes, a trailing slash and an inner "." are
// ignored, but a leading ".", absolute against relative, and ".." keep paths apart.
TEST(SshKeyPaths, SameFileByComponents) {
    EXPECT_TRUE(same_key_path("a//b", "a/b"));
    EXPECT_TRUE(same_key_path("a/b/", "a/b"));
    EXPECT_TRUE(same_key_path("a/./b", "a/b"));
    EXPECT_TRUE(same_key_path("/h/.ssh/./id_rsa", "/h//.ssh/id_rsa"));
    EXPECT_FALSE(same_key_path("./a", "a"));
    EXPECT_FALSE(same_key_path("/a", "a"));
    EXPECT_FALSE(same_key_path("a/../b", "b"));
}

// The label is the last named component; a trailing slash gives the folder's name, a path ending
// in ".." or the root stays whole, and invalid UTF-8 becomes U+FFFD.
TEST(SshKeyPaths, Labels) {
    EXPECT_EQ(key_label("/h/.ssh/id_ed25519"), "id_ed25519");
    EXPECT_EQ(key_label("id_rsa"), "id_rsa");
    EXPECT_EQ(key_label("/h/.ssh/"), ".ssh");
    EXPECT_EQ(key_label("/h/.."), "/h/..");
    EXPECT_EQ(key_label("/"), "/");
    EXPECT_EQ(key_label("/h/k\xFF"), "k\xEF\xBF\xBD");
}

// A scripted server for the cascade: records each request and accepts the listed ones.
struct Script {
    // Requests in order: "password", "<path>/<hash>" for key files, "agent<i>/<hash>" for agent
    // identities.
    std::vector<std::string> sent;
    // Accepted entries: "password:<text>", a key path, or "agent<i>".
    std::set<std::string> accept;
    // Key paths load_key can open; for any other path it returns null, so the key counts as
    // unreadable.
    std::set<std::string> readable;
    // How many identities the agent holds; nothing means the agent cannot be opened.
    std::optional<std::size_t> agent_ids;
    std::vector<fs::path> defaults;
    // Counters that let tests check the agent is opened only when budget remains and closed once
    // after use.
    int agent_opened = 0, agent_closed = 0;

    static std::string hash_name(RsaHash h) {
        switch (h) {
            case RsaHash::Sha512: return "512";
            case RsaHash::Sha256: return "256";
            case RsaHash::Sha1: return "1";
            case RsaHash::LibraryChoice: return "lib";
        }
        // Reached only for a value outside the four enumerators.
        return "?";
    }

    AuthPort port() {
        AuthPort p;
        p.password = [this](const std::string& pw) {
            sent.push_back("password");
            return accept.contains("password:" + pw);
        };
        // The loaded key is the path string itself, so publickey can name it in `sent`.
        p.load_key = [this](const fs::path& path) -> std::shared_ptr<void> {
            if (!readable.contains(path.string())) return nullptr;
            return std::make_shared<std::string>(path.string());
        };
        p.publickey = [this](const std::shared_ptr<void>& key, RsaHash h) {
            const std::string name = *static_cast<std::string*>(key.get());
            sent.push_back(name + "/" + hash_name(h));
            return accept.contains(name);
        };
        p.agent_open = [this] {
            ++agent_opened;
            return agent_ids;
        };
        // Offers the plan in order and stops at the first accepted identity.
        p.agent_offer = [this](const std::vector<std::pair<std::size_t, RsaHash>>& plan) {
            for (const auto& [i, h] : plan) {
                sent.push_back("agent" + std::to_string(i) + "/" + hash_name(h));
                if (accept.contains("agent" + std::to_string(i))) return true;
            }
            return false;
        };
        p.agent_close = [this] { ++agent_closed; };
        p.default_key_files = [this] { return defaults; };
        return p;
    }
};

// The expected refusal text for the address 192.0.2.7.
std::string failed(const std::string& detail) {
    return "SSH auth failed for 192.0.2.7 (" + detail + ") \u2014 check Settings \u2192 Kobo.";
}

// kOne spends one attempt per key with the library's hash choice; kTwo spends two, SHA-512 then
// SHA-1.
const std::vector<RsaHash> kOne{RsaHash::LibraryChoice};
const std::vector<RsaHash> kTwo{RsaHash::Sha512, RsaHash::Sha1};

TEST(SshCascade, FailureTextIsExactUtf8) {
    Script s;
    AuthPort p = s.port();
    auto r = run_cascade(p, SshAuth{SshAuth::Password{"bad"}}, "192.0.2.7", kOne, std::nullopt);
    EXPECT_EQ(r,
              "SSH auth failed for 192.0.2.7 (password rejected) \xE2\x80\x94 check Settings "
              "\xE2\x86\x92 Kobo.");
    // A rejected password is a single request.
    EXPECT_EQ(s.sent, std::vector<std::string>{"password"});
}

// An unreadable request key is noted by its file name, and no request is sent.
TEST(SshCascade, MissingRequestKeyIsUnreadableWithoutRequests) {
    Script s;
    AuthPort p = s.port();
    auto r = run_cascade(p, SshAuth{SshAuth::Key{"/h/.ssh/id_ed25519"}}, "192.0.2.7", kOne,
                         std::nullopt);
    EXPECT_EQ(r, failed("id_ed25519 unreadable"));
    EXPECT_TRUE(s.sent.empty());
}

// With a budget of 5, the password costs 1 and c1 and c2 two each; c3 and d1 find no room, giving
// the two notes, and the agent is never opened.
TEST(SshCascade, TwoHashesPerKeyAndBudgetNotedTwice) {
    Script s;
    s.readable = {"/c1", "/c2", "/c3", "/d1"};
    s.defaults = {"/d1"};
    s.agent_ids = 3;
    AuthPort p = s.port();
    auto r = run_cascade(p, SshAuth{SshAuth::Password{"bad"}}, "192.0.2.7", kTwo,
                         "IdentityFile /c1\nIdentityFile /c2\nIdentityFile /c3\n");
    EXPECT_EQ(r, failed("password rejected; stopped: attempt budget spent; "
                        "stopped: attempt budget spent; keys tried: c1, c2"));
    const std::vector<std::string> want{"password", "/c1/512", "/c1/1", "/c2/512", "/c2/1"};
    EXPECT_EQ(s.sent, want);
    EXPECT_EQ(s.agent_opened, 0);  // no budget left: the agent step is skipped without a note
}

TEST(SshCascade, AgentConsidersFourAndCountsUnofferedOnes) {
    Script s;
    s.readable = {"/c1"};
    s.agent_ids = 6;
    AuthPort p = s.port();
    auto r =
        run_cascade(p, SshAuth{SshAuth::Password{"bad"}}, "192.0.2.7", kTwo, "IdentityFile /c1\n");
    // Password 1 + c1 2 = 3 spent, 2 left: identity 0 gets both hashes, identities 1-3 none.
    EXPECT_EQ(r, failed("password rejected; agent: 4 refused; keys tried: c1"));
    // Only agent0 goes out, with both hashes; agents 1 to 3 are counted as refused without a
    // request, making four.
    const std::vector<std::string> want{"password", "/c1/512", "/c1/1", "agent0/512", "agent0/1"};
    EXPECT_EQ(s.sent, want);
    // The agent is closed once after its step.
    EXPECT_EQ(s.agent_closed, 1);
}

// One attempt per key leaves 3 after the password and c1, so agents 0 to 2 go out and the fourth
// considered is counted unoffered.
TEST(SshCascade, AgentWithBudgetThreeAndOneHashEach) {
    Script s;
    s.readable = {"/c1"};
    s.agent_ids = 6;
    AuthPort p = s.port();
    auto r =
        run_cascade(p, SshAuth{SshAuth::Password{"bad"}}, "192.0.2.7", kOne, "IdentityFile /c1\n");
    EXPECT_EQ(r, failed("password rejected; agent: 4 refused; keys tried: c1"));
    const std::vector<std::string> want{"password", "/c1/lib", "agent0/lib", "agent1/lib",
                                        "agent2/lib"};
    EXPECT_EQ(s.sent, want);
}

// The config path with "//" and "/./" is the same file as the default, so it goes out once,
// labelled by its file name.
TEST(SshCascade, KeyInConfigAndDefaultsOfferedOnce) {
    Script s;
    s.readable = {"/h//.ssh/./id_rsa"};
    s.defaults = {"/h/.ssh/id_rsa"};
    AuthPort p = s.port();
    auto r = run_cascade(p, SshAuth{SshAuth::Password{"bad"}}, "192.0.2.7", kOne,
                         "IdentityFile /h//.ssh/./id_rsa\n");
    EXPECT_EQ(r, failed("password rejected; keys tried: id_rsa"));
    EXPECT_EQ(s.sent, (std::vector<std::string>{"password", "/h//.ssh/./id_rsa/lib"}));
}

// /nope is unreadable and sends nothing, c1 is refused, agent1 is accepted, so d1 is never tried
// and the result is nothing, meaning success.
TEST(SshCascade, StopsAtFirstAcceptedSource) {
    Script s;
    s.readable = {"/c1", "/d1"};
    s.defaults = {"/d1"};
    s.agent_ids = 2;
    s.accept = {"agent1"};
    AuthPort p = s.port();
    auto r =
        run_cascade(p, SshAuth{SshAuth::Key{"/nope"}}, "192.0.2.7", kOne, "IdentityFile /c1\n");
    EXPECT_EQ(r, std::nullopt);
    EXPECT_EQ(s.sent, (std::vector<std::string>{"/c1/lib", "agent0/lib", "agent1/lib"}));
    EXPECT_EQ(s.agent_closed, 1);
}

// With no other source, the note names the unreadable key; with no hashes, a readable key and an
// agent of zero identities, the key is still listed as tried and the agent adds no note.
TEST(SshCascade, NothingOfferedAtAll) {
    Script s;
    AuthPort p = s.port();
    auto r = run_cascade(p, SshAuth{SshAuth::Key{"/unreadable"}}, "192.0.2.7", kOne, std::nullopt);
    EXPECT_EQ(r, failed("unreadable unreadable"));
    s.agent_ids = 0;
    s.readable = {"/unreadable"};
    AuthPort p2 = s.port();
    EXPECT_EQ(run_cascade(p2, SshAuth{SshAuth::Key{"/unreadable"}}, "192.0.2.7", {}, std::nullopt),
              failed("keys tried: unreadable"));
}

}  // namespace
}  // namespace tomekeep_core::kobo::ssh
