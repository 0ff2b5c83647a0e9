// Cases that need the SSH server log, the re-keyable second device or the SMB server to
// themselves: how many connections a resolve makes, a changed host key, and the size of a
// missing book read from an SMB library.
#include <sstream>

#include "device_fixture.h"
#include "library_generator/library_generator.h"

namespace tomekeep_core::kobo::open {
namespace {

using namespace testing;

// Tests on this fixture read the shared sshd log and reach the device over the IPv6 loopback, so
// the counts hold only while no other test connects from that address.
class Locked : public DeviceTest {
protected:
    // Logins accepted from [::1] (only tests holding the sshd lock use that address) while
    // `run` ran, counted once every one of them has closed.
    template <typename F>
    int logins(F&& run) {
        const fs::path log = env("TEST_KOBO_SSHD_LOG");
        // Only log text written after this offset counts, so logins from earlier tests in the same
        // log file are ignored.
        const std::size_t before = read_file(log).size();
        run();
        int accepted = 0, closed = 0;
        // Polls up to 100 times, 50 ms apart (about five seconds), because the server can log
        // closings after run returns. Each pass recounts the whole new text from zero.
        for (int i = 0; i < 100; ++i) {
            accepted = closed = 0;
            std::istringstream in(read_file(log).substr(before));
            for (std::string line; std::getline(in, line);) {
                // An accepted line names the client after " from ", so only logins from ::1 are
                // counted.
                if (line.starts_with("Accepted ") &&
                    line.find(" from ::1 port ") != std::string::npos)
                    ++accepted;
                // Any of three closing forms counts. One session that logs several of them counts
                // more than once, so closed can exceed accepted.
                if (line.find("::1 port ") != std::string::npos &&
                    (line.starts_with("Disconnected from ") ||
                     line.starts_with("Connection closed by ") ||
                     line.starts_with("Received disconnect from "))) {
                    ++closed;
                }
            }
            // Stops once every login has a closing line. With no login seen, it waits out all 100
            // passes and then returns 0.
            if (closed >= accepted && accepted > 0) break;
            ::usleep(50 * 1000);
        }
        return accepted;
    }
    // Falls back to the bracketed IPv6 loopback when TEST_KOBO_HOST6 is not set.
    const std::string host6_ = env("TEST_KOBO_HOST6", "[::1]");
};

TEST_F(Locked, ConnectionsPerResolve) {
    put(predicted("Stored Book"));
    // A book at its predicted path takes two logins, the same probe and check that a cache hit
    // needs below.
    EXPECT_EQ(
        logins([&] { resolve_on_kobo(host6_, auth(), std::nullopt, 1, "Stored Book", author_); }),
        2);

    put(in_folder("Listed Book - " + author_ + ".epub"));
    // A book found only through a listing adds a third login for that listing.
    EXPECT_EQ(
        logins([&] { resolve_on_kobo(host6_, auth(), std::nullopt, 1, "Listed Book", author_); }),
        3);
    ASSERT_TRUE(cached_paths().has_value());
    // The cache answers now: probe and check only.
    EXPECT_EQ(
        logins([&] { resolve_on_kobo(host6_, auth(), std::nullopt, 1, "Listed Book", author_); }),
        2);

    // Nothing matches: the device is listed a second time, even right after a fresh listing.
    fs::remove(listing_cache_path());
    // Four logins: the probe, the predicted-path check, and two listings.
    EXPECT_EQ(
        logins([&] { resolve_on_kobo(host6_, auth(), std::nullopt, 1, "Absent Book", author_); }),
        4);
}

TEST_F(Locked, ChangedHostKeyFailsTheResolve) {
    const std::string host2 = env("TEST_KOBO2_HOST");
    const Resolution first = resolve_on_kobo(host2, auth(), std::nullopt, 1, "Dune", author_);
    // Any outcome except the unreachable verdict shows that the second device answered under its
    // first key.
    ASSERT_FALSE(std::holds_alternative<Resolution::Failed>(first.value) &&
                 as<Resolution::Failed>(first).message.starts_with("Kobo is sleeping"))
        << first.to_json_text();
    ASSERT_EQ(std::system(("sh '" + env("TEST_KOBO2_REKEY") + "'").c_str()), 0);
    const auto& f =
        as<Resolution::Failed>(resolve_on_kobo(host2, auth(), std::nullopt, 1, "Dune", author_));
    // A changed host key is reported like an unreachable device: code -1 with the connect-failure
    // text.
    EXPECT_EQ(f.code, -1);
    EXPECT_TRUE(f.message.starts_with("Kobo is sleeping or unreachable at " + host2 +
                                      " \u2014 press power button to wake.\nssh connect failed: "))
        << f.message;
    const auto& o =
        as<OpenOutcome::Failed>(open_path_on_kobo(host2, auth(), "/mnt/onboard/a.epub"));
    EXPECT_EQ(o.code, -1);
}

TEST_F(Locked, MissingBookSizeFromAnSmbLibrary) {
    const tomekeep_testing::ShareFolder share("kobo-open");
    const std::string folder = share.name();
    const fs::path& lib = share.path();
    const nlohmann::json desc = {{"books",
                                  {{{"id", 5},
                                    {"title", "Remote Book"},
                                    {"authors", {author_}},
                                    {"formats", {{{"format", "EPUB"}}}}}}}};
    ASSERT_TRUE(tomekeep_tools::make_library(desc, lib).has_value());
    // Stays -1 if the generated library holds no .epub. If it holds several, the last one the walk
    // finds wins.
    std::int64_t on_disk = -1;
    for (const auto& e : fs::recursive_directory_iterator(lib)) {
        if (e.path().extension() == ".epub")
            on_disk = static_cast<std::int64_t>(fs::file_size(e.path()));
    }
    // Another book on the device keeps the listing non-empty, so the resolve ends Missing rather
    // than Failed.
    put(in_folder("Something Else - " + author_ + ".epub"));
    const tomekeep_testing::SmbPeer peer;
    const std::optional<source::FileSource> smb = source::FileSource::smb_with_creds(
        peer.host, peer.share, "/" + folder + "/", peer.user, peer.pass, peer.domain);
    EXPECT_EQ(as<Resolution::Missing>(resolve_on_kobo(ip_, auth(), smb, 5, "Remote Book", author_))
                  .size_bytes,
              on_disk);
    // With a wrong password the resolve still ends Missing, only with size -1. A failed size
    // lookup does not fail the resolve.
    const std::optional<source::FileSource> wrong = source::FileSource::smb_with_creds(
        peer.host, peer.share, folder, peer.user, "wrong", peer.domain);
    EXPECT_EQ(
        as<Resolution::Missing>(resolve_on_kobo(ip_, auth(), wrong, 5, "Remote Book", author_))
            .size_bytes,
        -1);
}

}  // namespace
}  // namespace tomekeep_core::kobo::open
