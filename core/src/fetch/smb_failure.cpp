/*
 * Turns each SMB client failure into the library failure the user sees. The message text moves
 * across unchanged or gains a prefix, and the location is always left empty ({}).
 */
#include "fetch/smb_failure.h"

#include <string>
#include <utility>

namespace tomekeep_core::fetch {

models::TomekeepDbError db_error_from(smb::SmbError error) {
    using models::TomekeepDbError;
    using SmbKind = smb::SmbError::Kind;
    // A reference into the by-value parameter, so each case can move the text out; every branch
    // uses it only once.
    std::string& text = error.message;
    switch (error.kind) {
        case SmbKind::AuthFailed: return TomekeepDbError::auth_failed({}, std::move(text));
        case SmbKind::NotFound: return TomekeepDbError::not_found({}, std::move(text));
        case SmbKind::Unreachable: return TomekeepDbError::unreachable({}, std::move(text));
        case SmbKind::SharingViolation:
            // A file held open elsewhere is reported as unreachable, with the cause kept in the
            // text.
            return TomekeepDbError::unreachable({}, "sharing violation: " + text);
        case SmbKind::Message: return TomekeepDbError::message(std::move(text));
        case SmbKind::Io: return TomekeepDbError::unreadable("io: " + text);
    }
    // Reached only for a kind value outside the listed ones.
    return TomekeepDbError::unreachable({}, std::move(text));
}

}  // namespace tomekeep_core::fetch
