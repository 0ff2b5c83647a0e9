#pragma once
// Helpers for tests against the real smbd that tools/with-test-peers.sh starts.

#include <fcntl.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <libsmbclient.h>

#include "smb/backend.h"
#include "smb/library_lock.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace tomekeep_core::smb::testing {

using tomekeep_testing::env;

inline Bytes pattern(std::size_t size, unsigned seed = 7) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * seed + i / 4099) % 251);
    return out;
}

// Each test works in its own folder of the share.
class LiveSmb : public ::testing::Test {
protected:
    void SetUp() override {
        TOMEKEEP_SKIP_WITHOUT_PEERS();
        const tomekeep_testing::SmbPeer peer;
        conn = SmbConn{peer.host, peer.user, peer.pass, peer.domain};
        share = peer.share;
        local = dir_.emplace("t").path();
        folder = dir_->name();
    }

    // Writes a file under the test's folder; returns its path inside the share.
    std::string put(const std::string& rel, const Bytes& bytes) {
        const auto path = local / rel;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return folder + "/" + rel;
    }
    std::string mkdir(const std::string& rel) {
        std::filesystem::create_directories(local / rel);
        return folder + "/" + rel;
    }

    SmbConn conn;
    std::string share;
    std::filesystem::path local;  // the folder as this process sees it
    std::string folder;           // its name inside the share

private:
    std::optional<tomekeep_testing::ShareFolder> dir_;  // made once the peers are known
};

// Holds a file of the share open with deny-all sharing, as another client would, through a
// libsmbclient context of its own.
class DenyAllHolder {
public:
    DenyAllHolder(const SmbConn& conn, const std::string& share, const std::string& path)
        : creds_{conn.domain, conn.user, conn.pass} {
        auto lock = lock_library();
        ctx_ = smbc_new_context();
        smbc_setOptionUserData(ctx_, &creds_);
        smbc_setFunctionAuthDataWithContext(ctx_, fill);
        smbc_setOptionOpenShareMode(ctx_, SMBC_SHAREMODE_DENY_ALL);
        smbc_init_context(ctx_);
        const std::string url = "smb://" + conn.host + "/" + share + "/" + path;
        file_ = smbc_getFunctionOpen(ctx_)(ctx_, url.c_str(), O_RDONLY, 0);
    }
    ~DenyAllHolder() {
        release();
        auto lock = lock_library();
        smbc_free_context(ctx_, 1);
    }
    bool holding() const { return file_ != nullptr; }
    void release() {
        auto lock = lock_library();
        if (file_ != nullptr) smbc_getFunctionClose(ctx_)(ctx_, file_);
        file_ = nullptr;
    }

private:
    struct Creds {
        std::string workgroup, user, pass;
    };
    static void fill(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen,
                     char* pw, int pwlen) {
        const auto* creds = static_cast<const Creds*>(smbc_getOptionUserData(c));
        snprintf(wg, wglen, "%s", creds->workgroup.c_str());
        snprintf(un, unlen, "%s", creds->user.c_str());
        snprintf(pw, pwlen, "%s", creds->pass.c_str());
    }
    Creds creds_;
    SMBCCTX* ctx_ = nullptr;
    SMBCFILE* file_ = nullptr;
};

}  // namespace tomekeep_core::smb::testing
