/*
 * Checks classify_error, is_transient_message and is_auth_failure_message against raw texts: each
 * case gives the expected kind and both flags, and the classified error must carry the text
 * unchanged. The cases show matching by substring with ASCII case ignored, a sharing violation
 * taking the kind even when a logon failure is also named, and an empty text falling to
 * Unreachable and not transient.
 */
#include "smb/smb_error.h"

#include <gtest/gtest.h>

namespace tomekeep_core::smb {
namespace {

using Kind = SmbError::Kind;

struct ClassifyCase {
    const char* message;
    Kind kind;
    bool transient;
    bool auth;
};

// The auth flag is tested apart from the kind, so "sharing violation; logon failure" is a sharing
// violation that still counts as an auth failure.
const ClassifyCase kCases[] = {
    {"STATUS_SHARING_VIOLATION", Kind::SharingViolation, false, false},
    {"sharing violation; logon failure", Kind::SharingViolation, false, true},
    {"STATUS_LOGON_FAILURE", Kind::AuthFailed, false, true},
    {"STATUS_ACCESS_DENIED", Kind::AuthFailed, false, true},
    {"Logon failure", Kind::AuthFailed, false, true},
    // "auth" inside "Authors" reads as a refused login; kept on purpose.
    {"open Authors/list.txt: not found", Kind::AuthFailed, false, true},
    {"STATUS_BAD_NETWORK_NAME", Kind::NotFound, false, false},
    {"No such file or directory", Kind::NotFound, false, false},
    {"STATUS_OBJECT_PATH_NOT_FOUND", Kind::NotFound, false, false},
    {"STATUS_OBJECT_NAME_NOT_FOUND", Kind::NotFound, false, false},
    {"NOT FOUND", Kind::NotFound, false, false},
    {"Connection refused (os error 61)", Kind::Unreachable, true, false},
    {"chunk read timed out after 10s (chunk 3/10, 10485760 bytes)", Kind::Unreachable, true, false},
    {"Operation TIMED OUT", Kind::Unreachable, true, false},
    {"IoTimeout", Kind::Unreachable, true, false},
    {"Broken pipe", Kind::Unreachable, true, false},
    {"No route to host", Kind::Unreachable, true, false},
    {"", Kind::Unreachable, false, false},
    // Only ASCII capitals are lowered: 'É' stays, so nothing matches here.
    {"\xC3\x89"
     "CHEC",
     Kind::Unreachable, false, false},
};

TEST(SmbErrorTest, ClassifiesKeepingTheMessage) {
    for (const ClassifyCase& c : kCases) {
        SCOPED_TRACE(c.message);
        const SmbError e = classify_error(c.message);
        EXPECT_EQ(e.kind, c.kind);
        // Classification labels the text but keeps it exactly as given.
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(is_transient_message(c.message), c.transient);
        EXPECT_EQ(is_auth_failure_message(c.message), c.auth);
    }
}

}  // namespace
}  // namespace tomekeep_core::smb
