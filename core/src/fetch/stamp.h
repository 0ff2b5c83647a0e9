#pragma once
// The identity of the server's metadata.db (size and modification time, as the library
// folder's listing reports them), recorded beside the saved copy after each download and
// compared with a new listing to tell whether the copy still matches the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomekeep_core::fetch {

struct DbStamp {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the Unix epoch; may be negative

    // "{size}:{mtime}": plain decimal, a negative mtime keeps its "-".
    std::string fmt() const;

    // The text form, with Unicode white space around it allowed. Each number is one optional
    // sign ("+" for the size, "+" or "-" for the mtime) and one or more ASCII digits, in range;
    // anything else (blanks around the ":", a second ":", junk) gives nothing.
    static std::optional<DbStamp> parse(std::string_view text);

    friend bool operator==(const DbStamp&, const DbStamp&) = default;
};

// True unless the recorded text parses to exactly the current stamp: a missing, unreadable
// or different stamp all mean the saved copy can no longer be trusted.
bool stamp_is_stale(std::optional<std::string_view> recorded, const DbStamp& current);

}  // namespace tomekeep_core::fetch
