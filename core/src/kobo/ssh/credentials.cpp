/*
 * Runs the authentication cascade and its helpers: reading the SSH config, picking IdentityFile
 * values for a host, finding default key files, and comparing and labelling key paths. run_cascade
 * goes through the request's credential, the config files, the agent and the default files using
 * one Cascade. That Cascade shares, across all steps, the request budget, the paths already
 * offered, the labels of loaded keys and the failure details. Every server request goes through
 * AuthPort callbacks. The collected details become the message built by note_failure.
 */
#include "kobo/ssh/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "text/utf8.h"

namespace tomekeep_core::kobo::ssh {
namespace {

namespace fs = std::filesystem;

char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

// Example: "/a//./b/" gives "/", "a", "b"; "./a" gives ".", "a", so same_key_path keeps it apart
// from "a".
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> parts;
    if (!p.empty() && p.front() == '/') parts.emplace_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        // A leading "." says "relative to here" and is kept; later ones mean nothing.
        if (!part.empty() && (part != "." || i == 0)) parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// The keyword ends at the first white space or '='. The rest is trimmed, an optional '=' is
// dropped, and one pair of matching outer quotes is removed. Example: IdentityFile = "~/.ssh/k"
// gives value ~/.ssh/k.
std::u32string_view split_keyword(std::u32string_view line, std::u32string_view& value) {
    std::size_t k = 0;
    while (k < line.size() && !text::is_white_space(line[k]) && line[k] != U'=') ++k;
    std::u32string_view keyword = line.substr(0, k);
    value = k < line.size() ? text::trim(line.substr(k + 1)) : std::u32string_view{};
    if (!value.empty() && value.front() == U'=') value = text::trim(value.substr(1));
    if (value.size() >= 2 && (value.front() == U'"' || value.front() == U'\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return keyword;
}

// Backtracks to the most recent '*': on a mismatch that star takes one more host character and
// matching resumes after it. Stars left at the end of the pattern match the empty rest.
bool glob_match(std::u32string_view pattern, std::u32string_view host) {
    std::size_t p = 0, h = 0;
    std::size_t star = std::u32string_view::npos, star_h = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            star_h = h;
        } else if (p < pattern.size() &&
                   (pattern[p] == U'?' || ascii_lower(pattern[p]) == ascii_lower(host[h]))) {
            ++p;
            ++h;
        } else if (star != std::u32string_view::npos) {
            p = star + 1;
            h = ++star_h;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

// Details are joined with "; "; with none the text says no credentials were offered.
std::string note_failure(std::string_view address, const std::vector<std::string>& details) {
    std::string detail;
    for (const auto& d : details) {
        if (!detail.empty()) detail += "; ";
        detail += d;
    }
    if (detail.empty()) detail = "no credentials offered";
    return "SSH auth failed for " + std::string(address) + " (" + detail +
           ") \u2014 check Settings \u2192 Kobo.";
}

struct Cascade {
    AuthPort& port;
    const std::vector<RsaHash>& rsa_hashes;
    std::uint32_t budget = kAuthBudget;
    std::vector<fs::path> tried;
    std::vector<std::string> labels;
    std::vector<std::string> details;

    // A path equal by components to an earlier one costs nothing. A key that fails to load is
    // still recorded as tried, so a later step skips the same path. A loaded key is labelled even
    // if the budget runs out during its offer.
    bool offer_file(const fs::path& path) {
        for (const auto& t : tried) {
            if (same_key_path(t, path)) return false;
        }
        tried.push_back(path);
        std::shared_ptr<void> key = port.load_key(path);
        if (!key) return false;
        labels.push_back(key_label(path));
        for (RsaHash hash : rsa_hashes) {
            if (budget == 0) return false;
            --budget;
            if (port.publickey(key, hash)) return true;
        }
        return false;
    }

    // Steps 4 and 6: the budget test comes first, so a spent budget is noted even when the
    // remaining files were offered already.
    bool offer_files(const std::vector<fs::path>& paths) {
        for (const auto& path : paths) {
            if (budget == 0) {
                details.emplace_back("stopped: attempt budget spent");
                return false;
            }
            if (offer_file(path)) return true;
        }
        return false;
    }

    bool try_agent_identities() {
        std::optional<std::size_t> count = port.agent_open();
        if (!count) return false;
        // Each identity gets one request per hash while budget lasts. Only an acceptance
        // changes the course, and it ends the cascade, so the requests are known up front.
        const std::size_t considered = std::min(*count, kMaxAgentIdentities);
        std::vector<std::pair<std::size_t, RsaHash>> plan;
        for (std::size_t i = 0; i < considered; ++i) {
            for (RsaHash hash : rsa_hashes) {
                if (budget == 0) break;
                --budget;
                plan.emplace_back(i, hash);
            }
        }
        // agent_close runs after every successful agent_open, even when the plan is empty.
        const bool accepted = !plan.empty() && port.agent_offer(plan);
        port.agent_close();
        if (accepted) return true;
        // Identities never offered for want of budget count as refused too.
        if (considered > 0) details.push_back("agent: " + std::to_string(considered) + " refused");
        return false;
    }
};

}  // namespace

std::string ssh_home() {
    if (const char* home = std::getenv("HOME")) return home;
    if (const char* profile = std::getenv("USERPROFILE")) return profile;
    return "";
}

fs::path expand_ssh_path(std::string_view value) {
    if (value == "~") return fs::path(ssh_home());
    // Only "~" and a "~/" prefix expand; "~user/..." stays as written.
    if (value.starts_with("~/")) return fs::path(ssh_home()) / fs::path(value.substr(2));
    return fs::path(value);
}

std::optional<std::string> ssh_config_text() {
    const std::string home = ssh_home();
    if (home.empty()) return std::nullopt;
    std::ifstream in(fs::path(home) / ".ssh" / "config", std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A config that is not valid UTF-8 yields nothing, so its entries are ignored rather than
    // misread.
    if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
    return content;
}

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
    return glob_match(text::decode_lossy(pattern), text::decode_lossy(host));
}

std::vector<std::string> config_identity_files(std::string_view config, std::string_view host) {
    std::vector<std::string> files;
    const std::u32string host_chars = text::decode_lossy(host);
    bool active = true;
    std::size_t start = 0;
    // The `<=` bound lets a last line without a newline be read. After a final newline, the empty
    // piece is skipped, and start then passes the size, ending the loop.
    while (start <= config.size()) {
        std::size_t end = config.find('\n', start);
        if (end == std::string_view::npos) end = config.size();
        std::string_view raw = config.substr(start, end - start);
        start = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::u32string chars = text::decode_lossy(raw);
        std::u32string_view line = text::trim(chars);
        if (line.empty() || line.front() == U'#') continue;
        std::u32string_view value;
        std::u32string keyword(split_keyword(line, value));
        for (auto& c : keyword) c = ascii_lower(c);
        // active is true before any Host line, so top-level IdentityFile entries apply to every
        // host. A Host line turns active on when some pattern matches and no '!' pattern does:
        // "Host *.lan !old.lan" is off for old.lan.
        if (keyword == U"host") {
            bool positive = false, negative = false;
            std::size_t i = 0;
            while (i < value.size()) {
                while (i < value.size() && text::is_white_space(value[i])) ++i;
                std::size_t j = i;
                while (j < value.size() && !text::is_white_space(value[j])) ++j;
                if (j > i) {
                    std::u32string_view pattern = value.substr(i, j - i);
                    if (pattern.front() == U'!') {
                        if (glob_match(pattern.substr(1), host_chars)) negative = true;
                    } else if (glob_match(pattern, host_chars)) {
                        positive = true;
                    }
                }
                i = j;
            }
            active = positive && !negative;
        } else if (keyword == U"match") {
            // Everything after a Match line is skipped until the next Host line.
            active = false;
        } else if (keyword == U"identityfile") {
            // Values are kept unexpanded; run_cascade expands "~".
            if (active && !value.empty()) files.push_back(text::encode(value));
        }
        if (end == config.size()) break;
    }
    return files;
}

fs::path default_key_file() { return fs::path(ssh_home()) / ".ssh" / "id_ed25519"; }

std::vector<fs::path> default_key_files() {
    std::vector<fs::path> files;
    for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
        fs::path path = fs::path(ssh_home()) / ".ssh" / name;
        // stat follows symbolic links, so a link to a regular file counts.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    return files;
}

// Example: "/home/u/.ssh/id_rsa" gives "id_rsa"; "/" or "a/.." give the whole path.
std::string key_label(const fs::path& path) {
    const std::string& whole = path.native();
    auto parts = path_components(whole);
    if (parts.empty() || parts.back() == ".." || parts.back() == "." || parts.back() == "/") {
        return text::lossy_utf8(whole);
    }
    return text::lossy_utf8(parts.back());
}

bool same_key_path(const fs::path& a, const fs::path& b) {
    return path_components(a.native()) == path_components(b.native());
}

std::optional<std::string> run_cascade(AuthPort& port, const SshAuth& auth,
                                       std::string_view address,
                                       const std::vector<RsaHash>& rsa_hashes,
                                       const std::optional<std::string>& config_text) {
    // budget starts at kAuthBudget and every request in every step takes one from it.
    Cascade c{port, rsa_hashes};
    std::vector<fs::path> config_files;
    if (config_text) {
        for (const auto& value : config_identity_files(*config_text, address)) {
            config_files.push_back(expand_ssh_path(value));
        }
    }

    bool ok = false;
    if (const auto* key = std::get_if<SshAuth::Key>(&auth.credential)) {
        // This load only serves to note an unreadable key. offer_file loads again and records the
        // path as tried, so config or default entries naming the same file are skipped.
        if (!port.load_key(key->path)) c.details.push_back(key_label(key->path) + " unreadable");
        ok = c.offer_file(key->path);
    } else if (const auto* pw = std::get_if<SshAuth::Password>(&auth.credential)) {
        // A password costs a request only while budget remains. "password rejected" is noted also
        // when no request could be sent.
        if (c.budget > 0) {
            --c.budget;
            ok = port.password(pw->text);
        }
        if (!ok) c.details.emplace_back("password rejected");
    }
    if (!ok) ok = c.offer_files(config_files);
    // The agent step is skipped once the budget is spent. offer_files notes a spent budget only
    // when it still has paths to go through.
    if (!ok && c.budget > 0) ok = c.try_agent_identities();
    if (!ok) ok = c.offer_files(port.default_key_files());
    // Nothing means authenticated.
    if (ok) return std::nullopt;

    if (!c.labels.empty()) {
        std::string joined;
        for (const auto& label : c.labels) {
            if (!joined.empty()) joined += ", ";
            joined += label;
        }
        // Only keys that loaded appear in the list.
        c.details.push_back("keys tried: " + joined);
    }
    return note_failure(address, c.details);
}

}  // namespace tomekeep_core::kobo::ssh
