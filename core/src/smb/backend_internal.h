#pragma once
// Pieces shared by backend.cpp and chunked_read.cpp; not part of the module's contract.

#include <string>
#include <vector>

#include <sys/socket.h>

namespace tomekeep_core::smb {

// What the library's credential callback hands out (trimmed domain as the workgroup).
struct SmbCallbackCreds {
    std::string workgroup;
    std::string user;
    std::string pass;
};

// A TCP socket to port 445, told apart from a later socket that reuses its number by its
// two addresses (the local port is unique while it is open).
struct NotedSocket {
    int fd = -1;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;

    bool same_as(const NotedSocket& other) const;
};

// The process's open sockets to port 445.
std::vector<NotedSocket> open_smb_sockets();

struct Target {
    std::string unc;  // "\\host\share[\path]", the text failures name
    std::string url;  // the same pieces as "smb://" URL, each segment percent-encoded
};

}  // namespace tomekeep_core::smb
