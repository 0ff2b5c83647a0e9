// The device exports: the Kobo shell test, the stacking fix, resolve, open, sync, the sync
// progress and forgetting a device's host key. Each reads its JSON request, refuses a
// malformed one with an error envelope before anything goes to the device, and then blocks
// on the device work; what the device answers, failures included, travels inside {"ok"}.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tomekeep_ffi.h"

#include "conventions.h"
#include "device_requests.h"
#include "guard.h"
#include "kobo/handoff/handoff.h"
#include "kobo/open/open.h"
#include "kobo/ssh/ssh.h"
#include "kobo/sync/sync.h"
#include "library_config.h"
#include "runtime.h"

#define TOMEKEEP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tomekeep_ffi;

namespace ssh = tomekeep_core::kobo::ssh;
namespace handoff = tomekeep_core::kobo::handoff;
namespace kobo_open = tomekeep_core::kobo::open;
namespace kobo_sync = tomekeep_core::kobo::sync;

namespace {

constexpr std::uint64_t kHandoffCheckSecs = 6;
constexpr std::uint64_t kHandoffInstallSecs = 30;
constexpr std::uint64_t kOpenPathSecs = 10;

constexpr std::string_view kMissingIp = "missing ip";
constexpr std::string_view kHandoffNoIp = "not configured: Kobo IP";

// The common start of every request export: the text, then the JSON, then `body` on it.
template <typename Result, typename Body>
Result on_request(const char* request, Body& body) {
    auto args = read_arguments(request);
    if (!args) return std::unexpected(args.error());
    // A C string ends at U+0000: "127.0.0.2\u0000…" would reach another device than the one
    // named, a key path another file, a password cut short would log in with another one,
    // and the device's shell drops it from a command. ("path" answers its own failed
    // outcome.)
    if (auto nul =
            nul_in_members(args->cfg, {"ip", "key_file", "password", "cmd"}, kBadConfigJson)) {
        return std::unexpected(*nul);
    }
    return body(args->cfg);
}

// A request export under the guard. Device work waits on this thread, next to the core's
// runtime; building it inside the body keeps a failed build an internal failure of the
// export, as for the other exports that wait. A body answers a JSON value (Answer) or the
// finished envelope (EnvelopeAnswer).
template <typename Body>
char* device_export(const char* name, const char* request, Body&& body) noexcept {
    using Result = std::invoke_result_t<Body&, const json&>;
    if constexpr (std::is_same_v<Result, EnvelopeAnswer>) {
        return guarded_envelope(name, [&] { return on_request<Result>(request, body); });
    } else {
        return guarded_text(name, [&] { return on_request<Result>(request, body); });
    }
}

// {"ok":{"code":n,"output":text}} written straight from the result: the output may be tens
// of MiB, and a JSON tree of it would be one more copy.
TextBuffer ssh_result_envelope(const ssh::SshResult& result) {
    TextBuffer out;
    out.append(R"({"ok":{"code":)");
    out.append(std::to_string(result.code));
    out.append(R"(,"output":)");
    tomekeep_core::models::write_json_string(out, result.output);
    out.append("}}");
    return out;
}

}  // namespace

TOMEKEEP_EXPORT char* tomekeep_kobo_ssh(const char* request) noexcept {
    return device_export("tomekeep_kobo_ssh", request, [](const json& req) -> EnvelopeAnswer {
        auto ip = device_ip(req, kMissingIp);
        if (!ip) return std::unexpected(ip.error());
        const std::string cmd = string_member(req, "cmd");
        const std::uint64_t secs = timeout_secs(req);
        ssh::SshAuth auth = kobo_auth(req);
        runtime();
        return ssh_result_envelope(ssh::ssh_sync(auth, *ip, cmd, secs));
    });
}

TOMEKEEP_EXPORT char* tomekeep_kobo_handoff_check(const char* request) noexcept {
    return device_export("tomekeep_kobo_handoff_check", request, [](const json& req) -> Answer {
        auto ip = device_ip(req, kHandoffNoIp);
        if (!ip) return std::unexpected(ip.error());
        ssh::SshAuth auth = kobo_auth(req);
        runtime();
        const ssh::SshResult check =
            ssh::ssh_sync(auth, *ip, handoff::is_handoff_check_cmd(), kHandoffCheckSecs);
        return json{
            {"code", check.code}, {"installed", handoff_says_ok(check)}, {"output", check.output}};
    });
}

TOMEKEEP_EXPORT char* tomekeep_kobo_handoff_ensure(const char* request) noexcept {
    return device_export("tomekeep_kobo_handoff_ensure", request, [](const json& req) -> Answer {
        auto ip = device_ip(req, kHandoffNoIp);
        if (!ip) return std::unexpected(ip.error());
        const ssh::SshAuth auth = kobo_auth(req);
        runtime();
        const ssh::SshResult check =
            ssh::ssh_sync(auth, *ip, handoff::is_handoff_check_cmd(), kHandoffCheckSecs);
        if (handoff_says_ok(check)) return json{{"output", check.output}, {"state", "already"}};
        const std::vector<std::string> install = handoff::install_cmds();
        const ssh::SshResult installed =
            ssh::run_shell_blocks(auth, *ip, install, kHandoffInstallSecs);
        if (installed.code != 0) {
            return std::unexpected("handoff install failed: " + installed.output);
        }
        const ssh::SshResult verify =
            ssh::ssh_sync(auth, *ip, handoff::is_handoff_check_cmd(), kHandoffCheckSecs);
        if (!handoff_says_ok(verify)) {
            return std::unexpected("handoff verify failed: " + verify.output);
        }
        return json{{"output", verify.output}, {"state", "installed"}};
    });
}

TOMEKEEP_EXPORT char* tomekeep_kobo_resolve(const char* request) noexcept {
    return device_export("tomekeep_kobo_resolve", request, [](const json& req) -> Answer {
        auto ip = device_ip(req, kMissingIp);
        if (!ip) return std::unexpected(ip.error());
        ssh::SshAuth auth = kobo_auth(req);
        // Without a usable library the resolve still runs; it only cannot tell the size of
        // a missing book.
        auto library = file_source(req);
        const std::optional<std::int64_t> book_id = book_id_member(req);
        std::optional<tomekeep_core::source::FileSource> source;
        if (library && book_id) source = std::move(*library);
        const std::string title = string_member(req, "title");
        const std::string author = string_member(req, "author");
        runtime();
        return kobo_open::resolve_on_kobo(*ip, auth, source, book_id.value_or(-1), title, author)
            .to_json();
    });
}

TOMEKEEP_EXPORT char* tomekeep_kobo_open_path(const char* request) noexcept {
    return device_export("tomekeep_kobo_open_path", request, [](const json& req) -> Answer {
        auto ip = device_ip(req, kMissingIp);
        if (!ip) return std::unexpected(ip.error());
        const std::string path = string_member(req, "path");
        if (trim_white(path).empty()) return std::unexpected(std::string("missing path"));
        ssh::SshAuth auth = kobo_auth(req);
        runtime();
        return kobo_open::open_path_on_kobo(*ip, auth, path).to_json();
    });
}

TOMEKEEP_EXPORT char* tomekeep_kobo_sync(const char* request) noexcept {
    return device_export("tomekeep_kobo_sync", request, [](const json& req) -> Answer {
        // The library comes first: a request without one is answered so even when it also
        // lacks an address.
        auto library = file_source(req);
        if (!library) return std::unexpected(library.error());
        auto ip = device_ip(req, kMissingIp);
        if (!ip) return std::unexpected(ip.error());
        const std::optional<std::int64_t> book_id = book_id_member(req);
        if (!book_id) return std::unexpected(std::string("missing book_id"));
        ssh::SshAuth auth = kobo_auth(req);
        runtime();
        return kobo_sync::sync_and_open(*ip, auth, *library, *book_id).to_json();
    });
}

// Polled from the GUI thread: two counters and three timers, each loaded whole; no lock,
// no runtime, no I/O, and no guard (nothing here can fail short of memory).
TOMEKEEP_EXPORT char* tomekeep_kobo_progress(void) noexcept {
    const auto [done, total] = kobo_sync::progress();
    const ssh::PhaseTimes times = ssh::phase_ms();
    return ok_json(json{{"done", done},
                        {"t_auth_ms", times.auth_ms},
                        {"t_conn_ms", times.connect_ms},
                        {"t_xfer_ms", times.xfer_ms},
                        {"total", total}});
}

TOMEKEEP_EXPORT char* tomekeep_kobo_forget_host_key(const char* request) noexcept {
    return device_export("tomekeep_kobo_forget_host_key", request, [](const json& req) -> Answer {
        auto ip = device_ip(req, kMissingIp);
        if (!ip) return std::unexpected(ip.error());
        if (auto failure = ssh::forget_host_key(*ip)) return std::unexpected(*failure);
        return json::object();
    });
}
