/*
 * Connects once to the real agent's Unix socket and stores its identity list, then creates a
 * socket pair. One end goes to the SSH library; a thread serves the other. serve answers listings
 * from the stored list, filtered by the current selection. It forwards sign requests unchanged to
 * the real agent and answers every other type with failure. Messages carry a four-byte big-endian
 * length prefix. select may run on another thread while serve runs, so selected_ is guarded by
 * mutex_; identities_ is filled before the thread starts and only read afterwards.
 */
#include "kobo/ssh/agent_relay.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "files/files.h"

namespace tomekeep_core::kobo::ssh {
namespace {

// Agent protocol message numbers (draft-miller-ssh-agent).
constexpr unsigned char kAgentFailure = 5;
constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
constexpr unsigned char kSignRequest = 13;
// Upper bound on an accepted length prefix (256 KiB), so a bad length cannot make read_message
// allocate without limit.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

// Loops because recv may return fewer bytes than asked. EINTR retries; end-of-file, an error or a
// socket timeout returns false.
bool read_all(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Big-endian: the bytes 00 00 01 02 give 258.
std::uint32_t get_u32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

// One message body (type byte first), without its length prefix.
std::optional<std::string> read_message(int fd) {
    char len[4];
    if (!read_all(fd, len, 4)) return std::nullopt;
    const std::uint32_t size = get_u32(len);
    // A zero length is refused as well, so every returned body has the type byte that callers read
    // as [0].
    if (size == 0 || size > kMaxMessage) return std::nullopt;
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return std::nullopt;
    return body;
}

bool write_message(int fd, const std::string& body) {
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(body.size()));
    framed += body;
    return files::send_all(fd, framed);
}

// Compares remaining bytes rather than pos + n, so a huge n cannot overflow. pos stays at most
// body.size() because it only advances by checked amounts.
bool take_string(const std::string& body, std::size_t& pos, std::string& out) {
    if (body.size() - pos < 4) return false;
    const std::uint32_t n = get_u32(body.data() + pos);
    pos += 4;
    if (body.size() - pos < n) return false;
    out.assign(body, pos, n);
    pos += n;
    return true;
}

}  // namespace

std::unique_ptr<AgentRelay> AgentRelay::open(std::chrono::milliseconds io_timeout) {
    const char* sock_path = std::getenv("SSH_AUTH_SOCK");
    if (sock_path == nullptr) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL; a longer one gives nothing rather than a
    // truncated address.
    if (std::strlen(sock_path) >= sizeof addr.sun_path) return nullptr;
    std::strcpy(addr.sun_path, sock_path);

    std::unique_ptr<AgentRelay> relay(new AgentRelay());
    relay->agent_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (relay->agent_fd_ < 0) return nullptr;
    timeval tv{};
    // A zero or negative timeout becomes 1 ms, because a zero timeval would mean no timeout at
    // all. Example: 2500 ms gives 2 s and 500000 µs.
    const auto ms = std::max<std::int64_t>(io_timeout.count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(relay->agent_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(relay->agent_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(relay->agent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return nullptr;

    // An early return destroys relay, whose destructor closes agent_fd_; the thread has not
    // started then, so there is nothing to join.
    if (!write_message(relay->agent_fd_, std::string(1, static_cast<char>(kRequestIdentities)))) {
        return nullptr;
    }
    auto answer = read_message(relay->agent_fd_);
    // Indexing [0] before the size test is sound because read_message never returns an empty body.
    // The 5 bytes are the type and the count.
    if (!answer || static_cast<unsigned char>((*answer)[0]) != kIdentitiesAnswer ||
        answer->size() < 5) {
        return nullptr;
    }
    // If the agent claims more identities than the body holds, take_string fails and open returns
    // nothing.
    const std::uint32_t count = get_u32(answer->data() + 1);
    std::size_t pos = 5;
    for (std::uint32_t i = 0; i < count; ++i) {
        Identity id;
        if (!take_string(*answer, pos, id.blob) || !take_string(*answer, pos, id.comment))
            return nullptr;
        relay->identities_.push_back(std::move(id));
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    relay->library_fd_ = pair[0];
    relay->relay_fd_ = pair[1];
    // Started last, once identities_ is complete. The raw pointer stays valid because the
    // destructor joins before the members go away.
    relay->thread_ = std::thread([r = relay.get()] { r->serve(); });
    return relay;
}

AgentRelay::~AgentRelay() {
    // relay_fd_ has no timeout, so serve may be blocked in recv. Shutting it down first makes that
    // recv return end-of-file, so the join can finish.
    if (relay_fd_ >= 0) ::shutdown(relay_fd_, SHUT_RDWR);  // wakes serve() with end-of-file
    if (thread_.joinable()) thread_.join();
    if (relay_fd_ >= 0) ::close(relay_fd_);
    if (agent_fd_ >= 0) ::close(agent_fd_);
    // library_fd_ is not closed here: see library_fd().
}

void AgentRelay::serve() {
    for (;;) {
        auto request = read_message(relay_fd_);
        if (!request) {
            // The library then reads end-of-file instead of waiting for an answer forever;
            // its writes still land in the socket buffer, so no SIGPIPE.
            ::shutdown(relay_fd_, SHUT_WR);
            return;
        }
        const auto type = static_cast<unsigned char>((*request)[0]);
        // The failure reply covers unknown types, and sign requests once the agent is marked
        // broken.
        std::string reply(1, static_cast<char>(kAgentFailure));
        if (type == kRequestIdentities) {
            std::vector<std::size_t> shown;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                shown = selected_;
            }
            // Selected indices past the list are dropped: the selection {0, 7} with 3 identities
            // shows only identity 0.
            std::erase_if(shown, [this](std::size_t i) { return i >= identities_.size(); });
            reply.assign(1, static_cast<char>(kIdentitiesAnswer));
            put_u32(reply, static_cast<std::uint32_t>(shown.size()));
            for (std::size_t i : shown) {
                put_string(reply, identities_[i].blob);
                put_string(reply, identities_[i].comment);
            }
        } else if (type == kSignRequest && !agent_broken_) {
            std::optional<std::string> signed_reply;
            // The agent's answer is passed back unchanged. A timeout on agent_fd_ makes
            // read_message return nothing.
            if (write_message(agent_fd_, *request)) signed_reply = read_message(agent_fd_);
            if (signed_reply) {
                reply = std::move(*signed_reply);
            } else {
                // A late answer would be taken for the next request's: stop using the agent.
                agent_broken_ = true;
            }
        }
        // A failed write to the library ends the thread.
        if (!write_message(relay_fd_, reply)) {
            ::shutdown(relay_fd_, SHUT_WR);
            return;
        }
    }
}

}  // namespace tomekeep_core::kobo::ssh
