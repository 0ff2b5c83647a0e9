#pragma once
// The credential cascade that logs a device connection in as root, and the small key-discovery
// operations it uses. Order: the request's key or password, the user's SSH config
// IdentityFile entries for the address, the SSH agent, the default key files; at most
// kAuthBudget authentication requests per connection.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kobo/ssh/ssh.h"

namespace tomekeep_core::kobo::ssh {

// The server allows a handful of failed requests before it drops the connection; stay below.
inline constexpr std::uint32_t kAuthBudget = 5;
// More agent identities than this are ignored.
inline constexpr std::size_t kMaxAgentIdentities = 4;

// The SSH home: "HOME" when set (even empty), else "USERPROFILE", else "".
std::string ssh_home();

// "~" → the SSH home; "~/rest" → home joined with rest; anything else unchanged.
std::filesystem::path expand_ssh_path(std::string_view text);

// "<home>/.ssh/config" as UTF-8 text; nothing when the home is empty or the file cannot be
// read as UTF-8.
std::optional<std::string> ssh_config_text();

// The IdentityFile values of `config` that apply to `host`, in file order (Host blocks with
// "*", "?" and "!" patterns; Match blocks are skipped).
std::vector<std::string> config_identity_files(std::string_view config, std::string_view host);

// Whole-text match, "*" any run, "?" one character, ASCII case ignored.
bool host_pattern_matches(std::string_view pattern, std::string_view host);

// id_ed25519, id_rsa, id_ecdsa in "<home>/.ssh" that are regular files, in that order.
std::vector<std::filesystem::path> default_key_files();

// The file name of a key path for messages; the whole path when it has none.
std::string key_label(const std::filesystem::path& path);

// Same file by components: "a//b", "a/b/" and "a/./b" equal "a/b"; "./a" does not.
bool same_key_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The RSA signature variants a key is offered with. The SSH library chooses the variant
// from the server's advertised algorithms itself, so the live cascade has one entry,
// LibraryChoice; the others keep the cascade's accounting general.
enum class RsaHash { Sha512, Sha256, Sha1, LibraryChoice };

// What the cascade asks of the connection and of the key files. Every request-sending
// member sends exactly one authentication request; an error counts as a refusal.
struct AuthPort {
    std::function<bool(const std::string& password)> password;
    // A loaded private key (shared for the requests of one offer), or null when the file
    // cannot be read without a passphrase.
    std::function<std::shared_ptr<void>(const std::filesystem::path&)> load_key;
    std::function<bool(const std::shared_ptr<void>& key, RsaHash)> publickey;
    // Opens the agent and lists its identities: their number, or nothing when there is no
    // agent or it cannot list.
    std::function<std::optional<std::size_t>()> agent_open;
    // Sends one request per entry (agent identity index, hash), in order, stopping at the
    // first accepted one. The whole plan goes in one call because the SSH library can only
    // be handed the agent's identity list once per connection without leaking it.
    std::function<bool(const std::vector<std::pair<std::size_t, RsaHash>>& plan)> agent_offer;
    std::function<void()> agent_close;
    std::function<std::vector<std::filesystem::path>()> default_key_files;
};

// Runs the cascade. `config_text` is the SSH config read once by the caller before the first
// request. Nothing when authenticated; else the failure text for code 255.
std::optional<std::string> run_cascade(AuthPort& port, const SshAuth& auth,
                                       std::string_view address,
                                       const std::vector<RsaHash>& rsa_hashes,
                                       const std::optional<std::string>& config_text);

}  // namespace tomekeep_core::kobo::ssh
