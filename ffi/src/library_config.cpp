#include "library_config.h"

#include "conventions.h"

namespace tomekeep_ffi {

using tomekeep_core::source::FileSource;

std::expected<FileSource, std::string> file_source(const json& cfg) {
    // Each of these reaches a C string (a path, libsmbclient's URL and login), where U+0000
    // would silently end it: "…/metadata.db\u0000" would read the file as its own folder.
    if (auto nul = nul_in_members(
            cfg, {"local_dir", "host", "share", "remote_dir", "user", "pass", "domain"},
            kBadConfigJson)) {
        return std::unexpected(std::move(*nul));
    }
    if (string_member(cfg, "source") == "local") {
        std::string dir = string_member(cfg, "local_dir");
        if (dir.empty())
            return std::unexpected(std::string("not configured: no local library folder"));
        return FileSource::local(std::move(dir));
    }
    return FileSource::smb_with_creds(string_member(cfg, "host"), string_member(cfg, "share"),
                                      string_member(cfg, "remote_dir"), string_member(cfg, "user"),
                                      string_member(cfg, "pass"), string_member(cfg, "domain"));
}

std::string cache_key(const json& cfg) {
    if (!cfg.is_object()) return to_json_text(cfg);
    json key = cfg;
    key.erase("fresh");
    key.erase("diag");
    return to_json_text(key);
}

bool fresh_flag(const json& cfg) { return flag_member(cfg, "fresh"); }
bool diag_flag(const json& cfg) { return flag_member(cfg, "diag"); }

}  // namespace tomekeep_ffi
