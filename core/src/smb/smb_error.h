#pragma once
// The records that cross the SMB layer's boundary, and the reading of failure texts.
//
// Every SMB failure starts as a text (the client library's failure as rendered by the
// backend, or one of this layer's own texts). The functions below sort such a text by
// substring tests on a copy whose ASCII capitals are lowered; no status code is consulted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomekeep_core::smb {

// The contents of a file of the share.
using Bytes = std::vector<std::uint8_t>;

// Connection parameters of one SMB server. The share travels beside it.
struct SmbConn {
    std::string host;  // verbatim server part of every UNC path; there is no port
    std::string user;  // as configured, never trimmed
    std::string pass;
    std::string domain;  // domain or workgroup; may be empty or blank
};

// One entry of a folder listing.
struct SmbEntry {
    std::string name;        // UTF-8
    std::uint64_t size = 0;  // end-of-file position in bytes
    std::int64_t mtime = 0;  // last write time, Unix seconds
    bool is_dir = false;     // directory attribute 0x10
};

// A failure leaving the SMB layer: one of six kinds with the text exactly as reported.
struct SmbError {
    enum class Kind { AuthFailed, NotFound, Unreachable, SharingViolation, Message, Io };
    Kind kind = Kind::Unreachable;
    std::string message;

    friend bool operator==(const SmbError&, const SmbError&) = default;
};

SmbError classify_error(const std::string& message);
bool is_transient_message(std::string_view message);
bool is_auth_failure_message(std::string_view message);

}  // namespace tomekeep_core::smb
