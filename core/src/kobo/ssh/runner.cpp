#include "kobo/ssh/ssh.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <memory>
#include <thread>

#include <libssh/libssh.h>

#include "files/clock.h"
#include "kobo/ssh/agent_relay.h"
#include "kobo/ssh/credentials.h"
#include "kobo/ssh/host_keys.h"
#include "kobo/ssh/ssh_internal.h"
#include "text/numbers.h"
#include "text/utf8.h"

namespace tomekeep_core::kobo::ssh {

std::atomic<std::uint64_t> T_CONNECT_MS{0};
std::atomic<std::uint64_t> T_AUTH_MS{0};
std::atomic<std::uint64_t> T_XFER_MS{0};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> MARK_CTR{0};

constexpr std::uint64_t kConnectGraceSecs = 5;  // the connection step may take T + 5 s
constexpr std::uint64_t kOutputGraceSecs = 10;  // the marker may arrive until T + 10 s
// Longest single sleep of a wait loop: the SSH library flushes its send buffer only when it
// is driven, so a wait never lasts long while data may be queued.
constexpr auto kPollSlice = 20ms;
// Pause between passes once the channel or the connection is gone (nothing will wake us).
constexpr auto kIdlePause = 100ms;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Reads of one stream per pass of the output loop: however fast the device sends, the loop
// gets back to the deadline, the output bound and the marker after at most 1 MiB.
constexpr int kReadsPerPass = 16;
// What one call's output may need: the bound, and the last read past it with every byte
// invalid (each U+FFFD is three bytes).
constexpr std::size_t kWholeRoom = kMaxOutputBytes + 3 * (kReadChunk + 3);
constexpr std::size_t kWholeRoomFrom = std::size_t{1} << 20;  // below it, usual growth

// Unicode white space dropped at both ends, in place.
void trim_in_place(std::string& text) {
    const std::string_view kept = text::trim(text);
    if (kept.empty()) {
        text.clear();  // the empty view need not point into the text
        return;
    }
    const auto begin = static_cast<std::size_t>(kept.data() - text.data());
    const std::size_t size = kept.size();
    text.resize(begin + size);
    text.erase(0, begin);
}

// Every "\r\n" and every remaining "\r" to "\n", in place.
void normalise_line_ends(std::string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
}

// How many bytes at the end of `bytes` begin a character that the next bytes may still
// complete: a lead byte followed by fewer continuation bytes than it announces, each one
// fitting so far. 0 when the end is whole or already ill-formed.
std::size_t unfinished_tail(std::string_view bytes) {
    std::size_t continuations = 0;
    while (continuations < 3 && continuations < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - 1 - continuations]);
        if (b < 0x80 || b > 0xBF) break;
        ++continuations;
    }
    if (continuations == bytes.size()) return 0;
    const std::size_t lead_at = bytes.size() - 1 - continuations;
    const text::Utf8Lead lead = text::utf8_lead(static_cast<unsigned char>(bytes[lead_at]));
    if (lead.count <= static_cast<int>(continuations)) return 0;
    if (continuations > 0) {
        const auto first = static_cast<unsigned char>(bytes[lead_at + 1]);
        if (first < lead.lo || first > lead.hi) return 0;
    }
    return continuations + 1;
}

// The device's standard output, decoded as it arrives: the same text as decoding the whole
// output at once (invalid bytes as U+FFFD, a character cut between two reads kept whole),
// so that what a call keeps is the text alone and its size is known at every read.
class DeviceText {
public:
    // One read of at most kReadChunk bytes.
    void append(std::string_view bytes) {
        std::string joined;
        if (!pending_.empty()) {
            joined = pending_ + std::string(bytes);
            bytes = joined;
        }
        const std::size_t tail = unfinished_tail(bytes);
        const std::string_view whole = bytes.substr(0, bytes.size() - tail);
        if (text::is_valid_utf8(whole)) {
            make_room(whole.size());
            text_.append(whole);
        } else {
            const std::string replaced = text::lossy_utf8(whole);
            make_room(replaced.size());
            text_ += replaced;
        }
        pending_.assign(bytes.substr(bytes.size() - tail));
    }
    const std::string& text() const { return text_; }
    // The whole text, a character left unfinished at the end as U+FFFD.
    std::string take() {
        if (!pending_.empty()) text_ += text::lossy_utf8(pending_);
        pending_.clear();
        return std::move(text_);
    }

private:
    // A text that outgrows kWholeRoomFrom gets the room of the whole bound at once: its
    // pages are taken only as the text fills them, and a large text is never copied to grow
    // (doubling a buffer near the bound would hold twice the bound for a moment).
    void make_room(std::size_t extra) {
        const std::size_t needed = text_.size() + extra;
        if (needed <= text_.capacity() || needed <= kWholeRoomFrom) return;
        text_.reserve(std::max(needed, kWholeRoom));
    }

    std::string text_;
    std::string pending_;  // at most three bytes
};

// Host-key and signature algorithms: the library's defaults plus "ssh-rsa", which 0.10
// dropped; without it older Kobo SSH servers fail the handshake and RSA keys are refused on
// servers that lack rsa-sha2.
constexpr const char* kDefaultHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-"
    "rsa";
constexpr const char* kAcceptedKeyTypes = kDefaultHostKeys;

Clock::time_point deadline_after(Clock::time_point from, std::uint64_t secs, std::uint64_t extra) {
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from);
    const auto room_secs = static_cast<std::uint64_t>(room.count());
    if (secs > room_secs || extra > room_secs - secs) return Clock::time_point::max();
    return from + std::chrono::seconds(secs + extra);
}

Clock::duration time_left(Clock::time_point deadline) {
    const auto now = Clock::now();
    return now >= deadline ? Clock::duration::zero() : deadline - now;
}

int poll_ms(Clock::duration d) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// Sleeps until the session's socket has data or `max_wait` passes.
void wait_socket(ssh_session s, Clock::duration max_wait) {
    const socket_t fd = ssh_get_fd(s);
    const int ms = poll_ms(std::min<Clock::duration>(max_wait, kPollSlice));
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // A dead socket polls ready at once; don't let a caller's loop spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }
}

constexpr int kTimedOut = std::numeric_limits<int>::min();

// Drives one non-blocking library call until it stops asking to be called again, waiting on
// the socket between calls, or answers kTimedOut at the deadline.
template <class Call>
int drive(ssh_session s, Clock::time_point deadline, int again, Call&& call) {
    for (;;) {
        const int rc = call();
        if (rc != again) return rc;
        const auto left = time_left(deadline);
        if (left == Clock::duration::zero()) return kTimedOut;
        wait_socket(s, left);
    }
}

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }  // closes the socket; no disconnect
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

// Never ask anyone for a passphrase: without a callback OpenSSL prompts on the terminal for
// an encrypted PEM key.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

std::shared_ptr<void> load_key_file(const std::filesystem::path& path) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse_passphrase, nullptr, &key) !=
            SSH_OK ||
        key == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<void>(key, [](void* k) { ssh_key_free(static_cast<ssh_key>(k)); });
}

std::string host_key_algorithms(const std::optional<host_keys::HostKey>& recorded) {
    std::vector<std::string_view> order;
    if (recorded) {
        // Ask for the recorded key first, so a device with several host keys shows the one
        // on record instead of failing the comparison.
        if (recorded->type == "ssh-rsa") {
            order = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
        } else {
            order = {recorded->type};
        }
    }
    std::string_view rest = kDefaultHostKeys;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view algo = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (std::find(order.begin(), order.end(), algo) == order.end()) order.push_back(algo);
    }
    std::string list;
    for (const auto algo : order) {
        if (!list.empty()) list += ',';
        list += algo;
    }
    return list;
}

std::optional<host_keys::HostKey> presented_host_key(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return std::nullopt;
    std::unique_ptr<ssh_key_struct, KeyFree> owned(key);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    char* b64 = nullptr;
    if (type == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
        return std::nullopt;
    }
    host_keys::HostKey result{type, b64};
    ssh_string_free_char(b64);
    return result;
}

// The cascade's requests on a live session, each bounded by the authentication deadline.
struct LivePort {
    ssh_session s;
    Clock::time_point deadline;
    std::unique_ptr<AgentRelay> relay;

    bool accepted(int rc) const { return rc == SSH_AUTH_SUCCESS; }

    AuthPort port() {
        AuthPort p;
        p.password = [this](const std::string& pw) {
            return accepted(drive(s, deadline, SSH_AUTH_AGAIN,
                                  [&] { return ssh_userauth_password(s, nullptr, pw.c_str()); }));
        };
        p.load_key = load_key_file;
        p.publickey = [this](const std::shared_ptr<void>& key, RsaHash) {
            auto k = static_cast<ssh_key>(key.get());
            return accepted(drive(s, deadline, SSH_AUTH_AGAIN,
                                  [&] { return ssh_userauth_publickey(s, nullptr, k); }));
        };
        p.agent_open = [this]() -> std::optional<std::size_t> {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(time_left(deadline));
            relay = AgentRelay::open(std::clamp<std::chrono::milliseconds>(left, 1ms, 1h));
            if (!relay) return std::nullopt;
            if (ssh_set_agent_socket(s, relay->library_fd()) != SSH_OK) {
                ::close(relay->library_fd());
                relay.reset();
                return std::nullopt;
            }
            return relay->identity_count();
        };
        p.agent_offer = [this](const std::vector<std::pair<std::size_t, RsaHash>>& plan) {
            // The library chooses the RSA variant itself: one request per listed identity.
            std::vector<std::size_t> shown;
            for (const auto& [index, hash] : plan) {
                if (shown.empty() || shown.back() != index) shown.push_back(index);
            }
            relay->select(std::move(shown));
            return accepted(
                drive(s, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(s, nullptr); }));
        };
        p.agent_close = [this] { relay.reset(); };
        p.default_key_files = [] { return default_key_files(); };
        return p;
    }
};

SshResult ended(std::atomic<std::uint64_t>& timer, Clock::time_point start, std::string output,
                std::int32_t code) {
    stamp(timer, start);
    return SshResult{std::move(output), code};
}

}  // namespace

std::uint64_t stamp(std::atomic<std::uint64_t>& timer, Clock::time_point start) {
    const std::uint64_t ms = files::ms_since(start);
    timer.fetch_add(ms);
    return ms;
}

void reset_phase_ms() {
    T_CONNECT_MS.store(0);
    T_AUTH_MS.store(0);
    T_XFER_MS.store(0);
}

std::uint64_t marker_count() { return MARK_CTR.load(); }

PhaseTimes phase_ms() {
    return PhaseTimes{T_CONNECT_MS.load(), T_AUTH_MS.load(), T_XFER_MS.load()};
}

std::optional<std::string> parse_device_address(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        const std::string inner(address.substr(1, address.size() - 2));
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return inner;
        return std::nullopt;
    }
    const std::string plain(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1) return plain;
    return std::nullopt;
}

std::optional<std::string> forget_host_key(std::string_view address) {
    return host_keys::forget(address);
}

SshResult ssh_sync(const SshAuth& auth, std::string_view address, std::string_view command,
                   std::uint64_t time_limit_secs) {
    const std::string blocks[] = {std::string(command)};
    return run_shell_blocks(auth, address, blocks, time_limit_secs);
}

namespace {

// ---- the phases of run_shell_blocks, in order ----

// A non-blocking session to "{host}:22" as root, connected within `deadline`. The library
// reads no configuration or known_hosts file of its own.
std::expected<Session, SshResult> connect_session(std::string_view address, const std::string& host,
                                                  Clock::time_point deadline,
                                                  std::uint64_t time_limit_secs) {
    Session session(ssh_new());
    if (!session)
        return std::unexpected(SshResult{"ssh connect failed: cannot create an SSH session", -1});
    ssh_session s = session.get();
    std::optional<host_keys::HostKey> recorded;
    if (auto found = host_keys::lookup(address))
        recorded = *found;  // an unreadable record fails later

    const unsigned int port = 22;
    const int no = 0;
    const int log_none = SSH_LOG_NOLOG;
    const long wait_secs =
        static_cast<long>(std::min<std::uint64_t>(time_limit_secs, 86400) + kConnectGraceSecs);
    const std::string ssh_dir = (std::filesystem::path(ssh_home()) / ".ssh").string();
    const std::string hostkeys = host_key_algorithms(recorded);
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &log_none);  // never log: requests carry secrets
    if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_USER, "root") != SSH_OK ||
        // Otherwise ssh_connect applies ~/.ssh/config (port, user, ProxyCommand) by itself.
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        // The host key is checked against our own record; known_hosts files would also
        // reorder the host-key algorithms behind our back.
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAcceptedKeyTypes) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &wait_secs) != SSH_OK) {
        return std::unexpected(
            SshResult{"ssh connect failed: " + std::string(ssh_get_error(s)), -1});
    }
    ssh_set_blocking(s, 0);
    const int rc = drive(s, deadline, SSH_AGAIN, [&] { return ssh_connect(s); });
    if (rc == kTimedOut) return std::unexpected(SshResult{"ssh connect timed out", -1});
    if (rc != SSH_OK)
        return std::unexpected(
            SshResult{"ssh connect failed: " + std::string(ssh_get_error(s)), -1});
    return session;
}

// The device's host key against the record, before any credential is sent: the failure, or
// nothing when it matches (or was recorded just now).
std::optional<SshResult> host_key_refused(ssh_session s, std::string_view address) {
    const auto presented = presented_host_key(s);
    if (!presented)
        return SshResult{"ssh connect failed: the device presented no usable host key", -1};
    if (auto checked = host_keys::check_and_record(address, *presented); !checked) {
        return SshResult{"ssh connect failed: " + checked.error(), -1};
    }
    return std::nullopt;
}

// The credential cascade on the connected session: its failure text, or nothing once logged in.
std::optional<std::string> authenticate(ssh_session s, const SshAuth& auth,
                                        std::string_view address, Clock::time_point deadline) {
    const std::optional<std::string> config = ssh_config_text();
    LivePort live{s, deadline, nullptr};
    AuthPort port = live.port();
    const std::vector<RsaHash> rsa_hashes{RsaHash::LibraryChoice};
    std::optional<std::string> failure = run_cascade(port, auth, address, rsa_hashes, config);
    live.relay.reset();
    return failure;
}

// A session channel with a shell, opened within `deadline`; the failure text otherwise.
std::expected<ssh_channel, std::string> open_shell(ssh_session s, Clock::time_point deadline) {
    ssh_channel ch = ssh_channel_new(s);  // freed with the session
    if (ch == nullptr)
        return std::unexpected("ssh channel failed: " + std::string(ssh_get_error(s)));
    const int opened = drive(s, deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(ch); });
    if (opened == kTimedOut) return std::unexpected(std::string("ssh channel failed: timed out"));
    if (opened != SSH_OK)
        return std::unexpected("ssh channel failed: " + std::string(ssh_get_error(s)));
    // Sent, not awaited: a refused shell shows as a missing marker at the output deadline.
    if (ssh_channel_request_shell(ch) == SSH_ERROR)
        return std::unexpected(std::string("ssh shell refused"));
    return ch;
}

// A marker no other run of this process shares: the process id and a running number.
std::string next_marker() {
    const std::uint64_t number = MARK_CTR.fetch_add(1);
    return "KOBO_EXIT_" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "_" +
           std::to_string(number);
}

// What the shell reads: each block and a line feed, then the line that echoes the marker
// with the last status, then an empty line.
std::string shell_input(std::span<const std::string> blocks, const std::string& marker) {
    std::string input;
    for (const auto& block : blocks) {
        input += block;
        input += '\n';
    }
    input += "echo " + marker + ":$?\n";
    input += '\n';
    return input;
}

// Reads what one stream of the channel holds now, up to kReadsPerPass reads, into `keep`
// or dropped when it is null; true when anything came.
bool drain_stream(ssh_channel ch, int is_stderr, std::vector<char>& buf, DeviceText* keep) {
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        const int n = ssh_channel_read_nonblocking(
            ch, buf.data(), static_cast<std::uint32_t>(buf.size()), is_stderr);
        if (n <= 0) return reads > 0;
        if (keep == nullptr) continue;
        keep->append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (keep->text().size() > kMaxOutputBytes) break;
    }
    return true;
}

// Writes `input` as the window allows, reads standard output and drops error output, until
// the marker and a status arrive (the device's output and status), T + 10 s pass (what
// came, marked as timed out, status 124) or the output passes kMaxOutputBytes.
SshResult exchange(ssh_session s, ssh_channel ch, const std::string& input,
                   const std::string& marker, std::uint64_t time_limit_secs) {
    const auto output_deadline = deadline_after(Clock::now(), time_limit_secs, kOutputGraceSecs);
    const std::string needle = marker + ":";
    DeviceText output;
    std::size_t written = 0;
    std::size_t search_from = 0;
    std::vector<char> buf(kReadChunk);
    for (;;) {
        const std::string& text = output.text();
        if (text.find(needle, search_from) != std::string::npos) {
            if (auto found = find_trailer(text, marker)) {
                // Cut, line ends and trim on the one copy of the output.
                std::string before = output.take();
                before.resize(found->first);
                normalise_line_ends(before);
                trim_in_place(before);
                return SshResult{std::move(before), found->second};
            }
        }
        // Rescan a short tail next time: the status digits may still be arriving.
        search_from = text.size() > needle.size() + 16 ? text.size() - needle.size() - 16 : 0;

        const auto left = time_left(output_deadline);
        if (left == Clock::duration::zero()) {
            std::string so_far = output.take();
            trim_in_place(so_far);
            so_far += "\n(timed out)";
            return SshResult{std::move(so_far), 124};
        }

        bool progress = false;
        if (written < input.size()) {
            const std::uint32_t window = ssh_channel_window_size(ch);
            if (window > 0) {
                const std::size_t n =
                    std::min<std::size_t>({input.size() - written, window, kReadChunk});
                const int w =
                    ssh_channel_write(ch, input.data() + written, static_cast<std::uint32_t>(n));
                if (w == SSH_ERROR) return SshResult{"ssh write failed", -1};
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    progress = true;
                }
            }
        }
        progress = drain_stream(ch, 0, buf, &output) || progress;
        if (output.text().size() > kMaxOutputBytes)
            return SshResult{std::string(kOutputTooLarge), -1};
        // Unread, error output would fill the window and stall standard output.
        progress = drain_stream(ch, 1, buf, nullptr) || progress;
        if (progress) continue;
        if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch) || !ssh_is_connected(s)) {
            // A shell that ended does not end the call: only the marker or the deadline do.
            std::this_thread::sleep_for(std::min<Clock::duration>(left, kIdlePause));
        } else {
            wait_socket(s, left);
        }
    }
}

}  // namespace

SshResult run_shell_blocks(const SshAuth& auth, std::string_view address,
                           std::span<const std::string> blocks, std::uint64_t time_limit_secs) {
    const auto connect_start = Clock::now();
    const std::optional<std::string> host = parse_device_address(address);
    if (!host) return SshResult{"bad kobo ip: " + std::string(address), -1};

    // Connecting and the host key make the connection step, which may take T + 5 s.
    auto session = connect_session(
        address, *host, deadline_after(connect_start, time_limit_secs, kConnectGraceSecs),
        time_limit_secs);
    if (!session) return std::move(session.error());
    ssh_session s = session->get();
    if (auto refused = host_key_refused(s, address)) return std::move(*refused);
    stamp(T_CONNECT_MS, connect_start);

    const auto auth_start = Clock::now();
    if (auto failure = authenticate(
            s, auth, address, deadline_after(auth_start, time_limit_secs, kConnectGraceSecs))) {
        return ended(T_AUTH_MS, auth_start, std::move(*failure), 255);
    }
    stamp(T_AUTH_MS, auth_start);

    const auto xfer_start = Clock::now();
    auto channel = open_shell(s, deadline_after(xfer_start, time_limit_secs, kConnectGraceSecs));
    if (!channel) return ended(T_XFER_MS, xfer_start, std::move(channel.error()), -1);
    const std::string marker = next_marker();
    SshResult result = exchange(s, *channel, shell_input(blocks, marker), marker, time_limit_secs);
    return ended(T_XFER_MS, xfer_start, std::move(result.output), result.code);
}

std::optional<std::pair<std::size_t, std::int32_t>> find_trailer(std::string_view output,
                                                                 std::string_view marker) {
    // Line ends need no normalising first: neither the needle nor the status holds a "\r".
    const std::string needle = std::string(marker) + ":";
    for (std::size_t at = output.find(needle); at != std::string_view::npos;
         at = output.find(needle, at + 1)) {
        std::size_t end = at + needle.size();
        while (end < output.size() &&
               (output[end] == '-' || (output[end] >= '0' && output[end] <= '9')))
            ++end;
        const std::string_view run = output.substr(at + needle.size(), end - at - needle.size());
        if (const auto status = text::parse_integer<std::int32_t>(run))
            return std::pair{at, *status};
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::int32_t>> split_trailer(std::string_view output,
                                                                  std::string_view marker) {
    const auto found = find_trailer(output, marker);
    if (!found) return std::nullopt;
    std::string before = text::lossy_utf8(output.substr(0, found->first));
    normalise_line_ends(before);
    trim_in_place(before);
    return std::pair{std::move(before), found->second};
}

}  // namespace tomekeep_core::kobo::ssh
