#pragma once
// The one place (with chunked_read.cpp) where the core meets libsmbclient: one logged-in
// client per server with at most one connected share, UNC paths, and the rendering of the
// library's failures as text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "smb/fetch_diag.h"
#include "smb/smb_error.h"

// libsmbclient's own name for its context, declared so this header needs not include it.
typedef struct _SMBCCTX SMBCCTX;  // NOLINT(bugprone-reserved-identifier)

namespace tomekeep_core::smb {

struct SmbCallbackCreds;
struct NotedSocket;
struct Target;

// A failure text that is not classified yet.
template <class T>
using SmbTextResult = std::expected<T, std::string>;

inline constexpr const char* kNotConnected = "not connected: connect_share first";
// The failure of a transfer whose caller stopped waiting for it.
inline constexpr const char* kAbandoned = "abandoned: the caller stopped waiting";

// The operations a session needs; SmbNetBackend is the only real one.
class SmbBackend {
public:
    virtual ~SmbBackend() = default;
    // Stores the credentials, replaces the client with a new one and forgets the share;
    // sends nothing (the credentials are first used by connect_share).
    virtual SmbTextResult<void> login(std::optional<std::string> user,
                                      std::optional<std::string> pass,
                                      std::optional<std::string> domain) = 0;
    // Logs in and connects the share; on failure the earlier share stays.
    virtual SmbTextResult<void> connect_share(const std::string& share) = 0;
    // Lists a folder of the connected share, "." and ".." included.
    virtual SmbTextResult<std::vector<SmbEntry>> list_directory(const std::string& path) = 0;
};

class SmbNetBackend final : public SmbBackend {
public:
    explicit SmbNetBackend(const SmbConn& conn);
    ~SmbNetBackend() override;
    SmbNetBackend(const SmbNetBackend&) = delete;
    SmbNetBackend& operator=(const SmbNetBackend&) = delete;

    SmbTextResult<void> login(std::optional<std::string> user, std::optional<std::string> pass,
                              std::optional<std::string> domain) override;
    SmbTextResult<void> connect_share(const std::string& share) override;
    SmbTextResult<std::vector<SmbEntry>> list_directory(const std::string& path) override;

    // Reads a whole file of the connected share in 1 MiB chunks, each under 10 s, writing
    // chunks_done/chunks_total into `progress` when given (see chunked_read.h). Once `stop`
    // is requested no further chunk is read and the read fails with kAbandoned.
    SmbTextResult<Bytes> read_file_shared_progress(const std::string& path,
                                                   SharedFetchDiag* progress,
                                                   std::stop_token stop = {});

    // "\\host\share" or "\\host\share\path" ("/" turned into "\", "\" trimmed at both
    // ends), or "bad UNC {}: {}" when the host or share cannot be put into a URL safely.
    SmbTextResult<std::string> unc(const std::string& share, const std::string& path) const;

    const std::string& host() const { return host_; }
    const std::optional<std::string>& share() const { return share_; }
    bool has_client() const { return client_ != nullptr; }

private:
    // The client, made on first use; null only when the library cannot make one.
    SMBCCTX* ensure_client();
    void free_client();
    // The UNC text and the library's URL for a path of a share.
    SmbTextResult<Target> target(const std::string& share, const std::string& path) const;
    // Remembers the sockets to port 445 that appeared since `before` (library lock held).
    void note_new_sockets(const std::vector<NotedSocket>& before);

    std::string host_;
    std::string user_;
    std::string pass_;
    std::string domain_;
    std::optional<std::string> share_;
    SMBCCTX* client_ = nullptr;
    // The credentials the library's callback hands out; owned here so the callback can
    // reach them through the context's user data.
    std::unique_ptr<SmbCallbackCreds> creds_;
    // Sockets to port 445 the library opened for this client: shut down before the client
    // is freed, because freeing it on a dead link would block (under the library lock).
    std::vector<NotedSocket> sockets_;
};

// The text of a library failure: errno as the library reported it, and what was being done
// ("connect", "open", "list", "read", "close"). The words chosen make classify_error give
// the intended kind (e.g. "ServerError(STATUS_LOGON_FAILURE): Server returned an error
// message with status: Logon Failure." for a refused log-in); network failures never
// contain "STATUS_".
std::string smb_err(int errno_value, const char* phase);

// A session's backend plus failure classification and the single retry of a share
// connection. Works on a backend it does not own.
class SmbClient {
public:
    explicit SmbClient(SmbBackend& backend) : backend_(backend) {}

    std::expected<void, SmbError> login_params(const std::string& user, const std::string& pass,
                                               const std::string& domain);
    // At most two attempts, the second 800 ms after a transient first failure.
    std::expected<void, SmbError> connect_share_retry(const std::string& op,
                                                      const std::string& share);
    // Whether a failure of `op` deserves one more attempt: only transient network failures.
    static bool should_retry(const std::string& op, const std::string& message);

    SmbBackend& backend() { return backend_; }

private:
    SmbBackend& backend_;
};

}  // namespace tomekeep_core::smb
