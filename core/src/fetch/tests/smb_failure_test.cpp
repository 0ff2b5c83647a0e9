/*
 * Checks that db_error_from turns each SMB failure kind into the database error kind and detail
 * text the user sees, and how fmt combines a location with that detail.
 */
#include "fetch/smb_failure.h"

#include <string>

#include <gtest/gtest.h>

namespace tomekeep_core::fetch {
namespace {

using models::TomekeepDbError;

TEST(DbErrorText, FromSmbError) {
    using K = smb::SmbError::Kind;
    using D = TomekeepDbError::Kind;
    struct Case {
        K in;
        D out;
        std::string detail;
    };
    // Sharing violations count as unreachable and I/O failures as unreadable, and both prefix the
    // message with their cause; the other kinds pass the message through unchanged.
    const Case cases[] = {
        {K::AuthFailed, D::AuthFailed, "Msg"},
        {K::NotFound, D::NotFound, "Msg"},
        {K::Unreachable, D::Unreachable, "Msg"},
        {K::SharingViolation, D::Unreachable, "sharing violation: Msg"},
        {K::Message, D::Message, "Msg"},
        {K::Io, D::Unreadable, "io: Msg"},
    };
    for (const Case& c : cases) {
        const TomekeepDbError e = db_error_from(smb::SmbError{c.in, "Msg"});
        EXPECT_EQ(e.kind, c.out);
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(e.location, "");
    }
    TomekeepDbError e = db_error_from({K::SharingViolation, "file in use"});
    // The conversion leaves location empty, so it is filled in here before formatting.
    e.location = "smb://srv/books/metadata.db";
    EXPECT_EQ(e.fmt(),
              "Could not reach the Calibre database at smb://srv/books/metadata.db.\n"
              "sharing violation: file in use");
}

}  // namespace
}  // namespace tomekeep_core::fetch
