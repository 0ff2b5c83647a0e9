#include "smb/backend.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsmbclient.h>

#include "smb/backend_internal.h"
#include "smb/library_lock.h"

namespace tomekeep_core::smb {

// Blocks SIGPIPE for this thread and saves the earlier mask. It also notes whether a SIGPIPE was
// already pending, so the destructor discards only one raised while the guard was alive.
SigpipeGuard::SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &earlier_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
    const int saved_errno = errno;  // callers read the guarded call's errno after this
    // A SIGPIPE that was pending before the guard belongs to someone else and is left pending.
    if (!pending_before_) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec no_wait{0, 0};
            // A zero time-out consumes the pending SIGPIPE without waiting, and EINTR retries the
            // attempt. Without this, restoring the mask below would deliver it, and its default
            // action ends the process.
            while (sigtimedwait(&pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &earlier_mask_, nullptr);
    errno = saved_errno;
}

namespace {

// Never destroyed: threads may still ask for it while the process ends.
std::mutex& library_mutex() {
    // A function-local static is built once, even when several threads ask for it first at the
    // same time.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Set by close_library. From then on, any other thread that takes the library lock parks instead
// of entering the library.
std::atomic<bool> g_process_ending{false};
// The thread running the exit handlers, which may still use the library while others are parked.
std::atomic<std::thread::id> g_ending_thread;

// Runs when the process ends, before the shared libraries' own clean-up.
void close_library(int status, void*) {
    g_ending_thread.store(std::this_thread::get_id());
    g_process_ending.store(true);
    // Polls rather than blocking on lock(), so the wait for a thread still inside a library call
    // has an upper bound.
    const auto give_up = std::chrono::steady_clock::now() + kLibraryExitWait;
    while (!library_mutex().try_lock()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            std::fflush(nullptr);
            // A library call still holds the lock past the deadline. The process flushes stdio and
            // ends with the same status, skipping the remaining clean-up that would run under that
            // thread.
            _exit(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The lock was taken only to learn that no call is in progress. Because the flag was set
    // before polling, any thread that gets the lock afterwards parks in lock_library.
    library_mutex().unlock();
}

}  // namespace

LibraryLock lock_library() {
    // Registered at first use, so it runs before the clean-up of the library loaded by then.
    [[maybe_unused]] static const bool registered = on_exit(close_library, nullptr) == 0;
    std::unique_lock held(library_mutex());
    // The ending thread itself may still take the lock, for example when destructors free clients
    // during exit.
    if (g_process_ending.load() && g_ending_thread.load() != std::this_thread::get_id()) {
        held.unlock();
        for (;;) pause();  // the process is ending; this thread stays out of the library
    }
    // The lock stays held until the returned LibraryLock is destroyed.
    return LibraryLock(std::move(held));
}

namespace {

constexpr int kSmbPort = 445;
// Milliseconds handed to smbc_setTimeout; smb_err reports it as whole seconds, here 10.
constexpr int kLibraryTimeoutMs = 10'000;
// The library hands its callback three buffers of this size.
constexpr std::size_t kCredentialBuffer = 256;
constexpr auto kRetryPause = std::chrono::milliseconds(800);

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips blanks at both ends only, for example "  WG\n" becomes "WG". A string of blanks alone
// becomes "".
std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Why a host or share cannot go into a URL, or empty when it can.
std::string refusal(const std::string& part, const char* what) {
    if (part.empty()) return std::string("empty ") + what;
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7f) return std::string("control character in ") + what;
        if (std::strchr("/\\@:;?#%", c) != nullptr) {
            return std::string("character '") + static_cast<char>(c) + "' not allowed in " + what;
        }
    }
    return {};
}

// Appends to `out` and does not replace it. Only unreserved characters pass through; every other
// byte becomes %XX in upper case. For example, "a b" becomes "a%20b" and byte 0xC3 becomes "%C3".
void percent_encode(std::string& out, const std::string& segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : segment) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
}

std::string errno_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    // The text is copied into the std::string before `buffer` goes out of scope.
    return text;
}

// For example ("STATUS_ACCESS_DENIED", "Access Denied") gives "ServerError(STATUS_ACCESS_DENIED):
// Server returned an error message with status: Access Denied.".
std::string server_error(const char* status, const char* words) {
    return std::string("ServerError(") + status +
           "): Server returned an error message with status: " + words + ".";
}

bool same_address(const sockaddr_storage& a, socklen_t a_len, const sockaddr_storage& b,
                  socklen_t b_len) {
    // Compares only the first a_len bytes, which getpeername or getsockname filled, after checking
    // both lengths match.
    return a_len == b_len && std::memcmp(&a, &b, a_len) == 0;
}

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    // Unix-domain and other non-IP peers get -1, so they never count as port 445.
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sockets to the server

std::vector<NotedSocket> open_smb_sockets() {
    // Depends on the Linux /proc file system. Without it the list is empty, so nothing gets noted
    // and free_client shuts nothing down.
    std::vector<NotedSocket> found;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    // The directory stream's own descriptor shows up in its listing and is not a socket of
    // interest.
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", where strtol parses nothing, and any name with trailing non-digits.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        NotedSocket s;
        s.fd = static_cast<int>(fd);
        s.peer_len = sizeof s.peer;
        // Fails for non-sockets and unconnected sockets, which are skipped.
        if (getpeername(s.fd, reinterpret_cast<sockaddr*>(&s.peer), &s.peer_len) != 0) continue;
        // Matches any socket in the process whose peer port is 445, not only this client's.
        // Callers therefore compare against a snapshot taken just before their call.
        if (port_of(s.peer) != kSmbPort) continue;
        s.local_len = sizeof s.local;
        if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &s.local_len) != 0) continue;
        found.push_back(s);
    }
    closedir(fds);
    return found;
}

// A reused descriptor number gets a new local port, so the number alone is not enough to match.
bool NotedSocket::same_as(const NotedSocket& other) const {
    return fd == other.fd && same_address(local, local_len, other.local, other.local_len) &&
           same_address(peer, peer_len, other.peer, other.peer_len);
}

// Callers take `before` and call this inside the same library lock. Sockets opened by other
// threads' library calls therefore cannot fall into the difference.
void SmbNetBackend::note_new_sockets(const std::vector<NotedSocket>& before) {
    for (const NotedSocket& now : open_smb_sockets()) {
        bool known = false;
        for (const NotedSocket& old : before) known = known || old.same_as(now);
        for (const NotedSocket& mine : sockets_) known = known || mine.same_as(now);
        // Skipping sockets already in sockets_ keeps a connection the library reuses from being
        // noted twice.
        if (!known) sockets_.push_back(now);
    }
}

// ---------------------------------------------------------------------------------------
// The library's credential callback

namespace {

// Refuses rather than truncates. With length 256, a 255-byte value fits with its NUL, and a
// 256-byte value leaves the buffer as "".
void copy_credential(char* buffer, int length, const std::string& value) {
    if (buffer == nullptr || length <= 0) return;
    // Values that do not fit were refused before the library was called; never truncate.
    if (value.size() >= static_cast<std::size_t>(length)) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
}

// Fills all three buffers, even with "": a buffer left alone keeps the library's own
// default ("WORKGROUP", $USER).
void fill_credentials(SMBCCTX* context, const char* /*server*/, const char* /*share*/,
                      char* workgroup, int workgroup_len, char* user, int user_len, char* pass,
                      int pass_len) {
    // The user data is creds_, set in ensure_client and refilled by connect_share before each
    // connection.
    const auto* creds = static_cast<const SmbCallbackCreds*>(smbc_getOptionUserData(context));
    const SmbCallbackCreds none;
    // Without user data, the buffers are still overwritten with "" so the library's defaults are
    // not used.
    if (creds == nullptr) creds = &none;
    copy_credential(workgroup, workgroup_len, creds->workgroup);
    copy_credential(user, user_len, creds->user);
    copy_credential(pass, pass_len, creds->pass);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SmbNetBackend

SmbNetBackend::SmbNetBackend(const SmbConn& conn)
    : host_(conn.host),
      user_(conn.user),
      pass_(conn.pass),
      domain_(conn.domain),
      creds_(std::make_unique<SmbCallbackCreds>()) {}

SmbNetBackend::~SmbNetBackend() { free_client(); }

// Does nothing when no client exists. The lock is held across the shutdown and the free, so no
// library call sees a half-freed context.
void SmbNetBackend::free_client() {
    if (client_ == nullptr) return;
    auto lock = lock_library();
    // Without this, freeing a client whose server stopped answering blocks for the
    // library's full time-out (seen: 20 s) while it tries to log off, and holds the library
    // lock all that time. The socket is checked to still be ours: the library may have
    // closed it and the number may since belong to someone else.
    const std::vector<NotedSocket> open_now = open_smb_sockets();
    for (const NotedSocket& mine : sockets_) {
        for (const NotedSocket& now : open_now) {
            // shutdown rather than close: the descriptor still belongs to the library, which
            // closes it itself. Only its blocked or later I/O fails at once.
            if (mine.same_as(now)) shutdown(mine.fd, SHUT_RDWR);
        }
    }
    // With 1 as the second argument, the library closes all connections and open files of the
    // context even if some are still in use.
    smbc_free_context(client_, 1);
    client_ = nullptr;
    // The noted sockets belonged to the freed context; a new context starts with none.
    sockets_.clear();
}

SMBCCTX* SmbNetBackend::ensure_client() {
    if (client_ != nullptr) return client_;
    // Only construction takes the lock. The early return above reads client_ without it, so one
    // backend is not meant to be shared across threads.
    auto lock = lock_library();
    SMBCCTX* context = smbc_new_context();
    // Callers report errno left by the failed call through smb_err(errno, "connect").
    if (context == nullptr) return nullptr;
    // creds_ points to one heap object for the backend's lifetime, so registering it once stays
    // valid while connect_share rewrites its strings.
    smbc_setOptionUserData(context, creds_.get());
    smbc_setFunctionAuthDataWithContext(context, fill_credentials);
    smbc_setOptionNoAutoAnonymousLogin(context, 1);  // a refused log-in never turns guest
    smbc_setPort(context, kSmbPort);
    smbc_setTimeout(context, kLibraryTimeoutMs);
    if (smbc_init_context(context) == nullptr) {
        // 0 because the context never connected, so there is nothing to shut down.
        smbc_free_context(context, 0);
        return nullptr;
    }
    client_ = context;
    return client_;
}

SmbTextResult<void> SmbNetBackend::login(std::optional<std::string> user,
                                         std::optional<std::string> pass,
                                         std::optional<std::string> domain) {
    // An absent value is stored as "", the same as an empty one.
    user_ = user.value_or("");
    pass_ = pass.value_or("");
    domain_ = domain.value_or("");
    // The old context is freed so the next connection logs in with the new credentials, not a
    // session still open under the old ones.
    free_client();
    share_.reset();
    // The result is ignored. If no client can be made, the next connect_share calls ensure_client
    // again and reports the failure there.
    ensure_client();  // nothing is sent until a share is connected
    return {};
}

SmbTextResult<Target> SmbNetBackend::target(const std::string& share,
                                            const std::string& path) const {
    std::string trimmed = path;
    for (char& c : trimmed) {
        if (c == '/') c = '\\';
    }
    const std::size_t begin = trimmed.find_first_not_of('\\');
    // An empty path or one made only of separators becomes "", which refers to the share itself.
    trimmed = begin == std::string::npos
                  ? std::string()
                  : trimmed.substr(begin, trimmed.find_last_not_of('\\') - begin + 1);

    Target out;
    out.unc = "\\\\" + host_ + "\\" + share;
    if (!trimmed.empty()) out.unc += "\\" + trimmed;

    // The check runs after the UNC is built so the failure can name it. Path segments are not
    // checked, because percent_encode escapes every byte in them.
    std::string reason = refusal(host_, "host");
    if (reason.empty()) reason = refusal(share, "share");
    if (!reason.empty()) return std::unexpected("bad UNC " + out.unc + ": " + reason);

    out.url = "smb://";
    percent_encode(out.url, host_);
    out.url += '/';
    percent_encode(out.url, share);
    out.url += '/';
    std::size_t start = 0;
    while (!trimmed.empty()) {
        const std::size_t cut = trimmed.find('\\', start);
        percent_encode(out.url,
                       trimmed.substr(start, cut == std::string::npos ? cut : cut - start));
        if (cut == std::string::npos) break;
        out.url += '/';
        start = cut + 1;
    }
    return out;
}

SmbTextResult<std::string> SmbNetBackend::unc(const std::string& share,
                                              const std::string& path) const {
    auto composed = target(share, path);
    if (!composed) return std::unexpected(std::move(composed.error()));
    return std::move(composed->unc);
}

SmbTextResult<void> SmbNetBackend::connect_share(const std::string& share) {
    auto where = target(share, "");
    if (!where) return std::unexpected(std::move(where.error()));

    // Only the domain is trimmed; the user name and password go to the callback byte for byte.
    creds_->workgroup = trim(domain_);
    creds_->user = user_;
    creds_->pass = pass_;
    // The callback's buffers hold 256 bytes including the NUL, so 255 bytes is the longest value
    // that copy_credential passes on.
    if (creds_->workgroup.size() >= kCredentialBuffer || creds_->user.size() >= kCredentialBuffer ||
        creds_->pass.size() >= kCredentialBuffer) {
        return std::unexpected("user name, password or domain longer than 255 bytes");
    }

    SMBCCTX* context = ensure_client();
    if (context == nullptr) return std::unexpected(smb_err(errno, "connect"));

    int failure = 0;
    {
        auto lock = lock_library();
        const auto before = open_smb_sockets();
        struct stat info {};
        // A stat of the share URL makes the library connect and log in. errno is saved at once
        // because the socket scan after it may change errno.
        if (smbc_getFunctionStat(context)(context, where->url.c_str(), &info) != 0) failure = errno;
        note_new_sockets(before);
    }
    // share_ is set only on success, so a failed attempt leaves the earlier share connected.
    if (failure != 0) return std::unexpected(smb_err(failure, "connect"));
    share_ = share;
    return {};
}

SmbTextResult<std::vector<SmbEntry>> SmbNetBackend::list_directory(const std::string& path) {
    if (!share_) return std::unexpected(std::string(kNotConnected));
    auto where = target(*share_, path);
    if (!where) return std::unexpected(std::move(where.error()));
    SMBCCTX* context = ensure_client();
    if (context == nullptr) return std::unexpected(smb_err(errno, "connect"));

    SMBCFILE* dir = nullptr;
    int failure = 0;
    {
        auto lock = lock_library();
        const auto before = open_smb_sockets();
        dir = smbc_getFunctionOpendir(context)(context, where->url.c_str());
        // errno is saved before note_new_sockets, whose directory scan may overwrite it.
        if (dir == nullptr) failure = errno;
        note_new_sockets(before);
    }
    if (dir == nullptr) return std::unexpected(smb_err(failure, "list"));

    std::vector<SmbEntry> entries;
    for (;;) {
        // Each entry is read under its own lock, so other threads' library calls may interleave
        // between entries.
        auto lock = lock_library();
        // Cleared so that a null return can be told apart: only EBADF counts as a failure, and any
        // other errno is taken as the end of the directory.
        errno = 0;
        struct stat info {};
        const libsmb_file_info* entry = smbc_getFunctionReaddirPlus2(context)(context, dir, &info);
        if (entry == nullptr) {
            failure = errno == EBADF ? EBADF : 0;
            break;
        }
        SmbEntry out;
        out.name = entry->name != nullptr ? entry->name : "";
        out.size = entry->size;
        out.mtime = static_cast<std::int64_t>(entry->mtime_ts.tv_sec);
        // Bit 0x10 of the entry's attributes marks it as a directory.
        out.is_dir = (entry->attrs & 0x10) != 0;
        entries.push_back(std::move(out));
    }
    {
        auto lock = lock_library();
        // The handle is closed whether or not reading failed. The close result is not checked.
        smbc_getFunctionClosedir(context)(context, dir);
    }
    if (failure != 0) return std::unexpected(smb_err(failure, "list"));
    return entries;
}

// ---------------------------------------------------------------------------------------
// Failure texts

std::string smb_err(int errno_value, const char* phase) {
    // Only the "connect" phase maps EACCES to a log-on failure and ENOENT to a missing share.
    // Every other phase maps them to access denied and a missing object.
    const bool connecting = std::strcmp(phase, "connect") == 0;
    switch (errno_value) {
        case EACCES:
            return connecting ? server_error("STATUS_LOGON_FAILURE", "Logon Failure")
                              : server_error("STATUS_ACCESS_DENIED", "Access Denied");
        case ENOENT:
            return connecting
                       ? server_error("STATUS_BAD_NETWORK_NAME", "Bad Network Name")
                       : server_error("STATUS_OBJECT_NAME_NOT_FOUND", "Object Name Not Found");
        case EBUSY: return server_error("STATUS_SHARING_VIOLATION", "Sharing Violation");
        case EINVAL: return server_error("STATUS_OBJECT_NAME_INVALID", "Object Name Invalid");
        case EISDIR: return "not a file";
        case ENOTDIR: return "not a directory";
        // For example (ETIMEDOUT, "list") gives "Operation timed out: list, took >10s".
        case ETIMEDOUT:
            return std::string("Operation timed out: ") + phase + ", took >" +
                   std::to_string(kLibraryTimeoutMs / 1000) + "s";
        case ECONNABORTED:
        case ESHUTDOWN:
            return "IO Error: Connection reset (os error " + std::to_string(errno_value) + ")";
        default:
            return "IO Error: " + errno_text(errno_value) + " (os error " +
                   std::to_string(errno_value) + ")";
    }
}

// ---------------------------------------------------------------------------------------
// SmbClient

std::expected<void, SmbError> SmbClient::login_params(const std::string& user,
                                                      const std::string& pass,
                                                      const std::string& domain) {
    // Empty strings become absent, and SmbNetBackend::login turns them back into "".
    auto absent_if_empty = [](const std::string& s) {
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    };
    auto done =
        backend_.login(absent_if_empty(user), absent_if_empty(pass), absent_if_empty(domain));
    if (!done) return std::unexpected(classify_error(done.error()));
    return {};
}

std::expected<void, SmbError> SmbClient::connect_share_retry(const std::string& op,
                                                             const std::string& share) {
    auto first = backend_.connect_share(share);
    if (first) return {};
    // Failures that should_retry does not call transient are returned at once, without the pause.
    if (!should_retry(op, first.error())) return std::unexpected(classify_error(first.error()));
    // Blocks the calling thread for the whole pause.
    std::this_thread::sleep_for(kRetryPause);
    auto second = backend_.connect_share(share);
    if (second) return {};
    // Only the second failure is reported; the first is dropped.
    return std::unexpected(classify_error(second.error()));
}

bool SmbClient::should_retry(const std::string& /*op*/, const std::string& message) {
    // `op` plays no part; the decision rests on the message text alone.
    return is_transient_message(message);
}

}  // namespace tomekeep_core::smb
