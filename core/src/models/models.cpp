/*
 * Turns each row type into an nlohmann JSON tree, dumps a tree to compact text, and builds and
 * formats the database error values. Each serialize overload fills an object field by field.
 * Nullable text becomes JSON null through optional_text, and series indexes go through
 * series_index_json. The write_json overloads elsewhere in this document must produce the same
 * bytes as to_json_text applied to these trees, so a field added or changed here has to be changed
 * there too.
 */
#include "models/models.h"

#include <cmath>
#include <utility>

namespace tomekeep_core::models {
namespace {

using nlohmann::json;

// An empty optional becomes JSON null, never an empty string.
json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// Starting from json::array() makes an empty vector dump as [] rather than null.
json text_list(const std::vector<std::string>& values) {
    json out = json::array();
    for (const std::string& v : values) out.push_back(v);
    return out;
}

}  // namespace

json series_index_json(float value) {
    if (!std::isfinite(value)) return json(nullptr);
    return json(static_cast<double>(value));
}

// Keys are assigned in any order here, but nlohmann's default object is a std::map, so the dump
// lists them alphabetically. That is the order the write_json overloads follow.
json serialize(const TomekeepBook& row) {
    json out = json::object();
    out["id"] = row.id;
    out["title"] = row.title;
    out["author"] = row.author;
    out["path"] = row.path;
    out["has_cover"] = row.has_cover;
    out["cover_hash"] = optional_text(row.cover_hash);
    out["series"] = optional_text(row.series);
    out["series_index"] = series_index_json(row.series_index);
    out["tags"] = text_list(row.tags);
    out["timestamp"] = row.timestamp;
    return out;
}

json serialize(const SearchedBook& row) {
    json out = json::object();
    out["id"] = row.id;
    out["title"] = row.title;
    out["author"] = row.author;
    out["path"] = row.path;
    out["series"] = optional_text(row.series);
    out["series_index"] = series_index_json(row.series_index);
    out["tags"] = text_list(row.tags);
    out["cover_hash"] = row.cover_hash;
    out["author_sort"] = row.author_sort;
    out["timestamp"] = row.timestamp;
    return out;
}

json serialize(const AuthorBook& row) {
    json out = json::object();
    out["id"] = row.id;
    out["title"] = row.title;
    out["author"] = row.author;
    out["path"] = row.path;
    out["cover_hash"] = row.cover_hash;
    out["timestamp"] = row.timestamp;
    out["root_folder"] = row.root_folder;
    out["author_sort"] = row.author_sort;
    out["series"] = optional_text(row.series);
    out["series_index"] = series_index_json(row.series_index);
    out["tags"] = text_list(row.tags);
    return out;
}

json serialize(const AuthorSummary& row) {
    json out = json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["sort"] = row.sort;
    out["book_count"] = row.book_count;
    out["first_book_path"] = optional_text(row.first_book_path);
    return out;
}

json serialize(const SeriesSummary& row) {
    json out = json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["book_count"] = row.book_count;
    out["first_book_path"] = optional_text(row.first_book_path);
    out["author"] = optional_text(row.author);
    return out;
}

json serialize(const TagSummary& row) {
    json out = json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["book_count"] = row.book_count;
    return out;
}

json serialize(const BookDetail& row) {
    json out = json::object();
    out["id"] = row.id;
    out["title"] = row.title;
    out["author"] = row.author;
    out["series"] = optional_text(row.series);
    out["series_index"] = series_index_json(row.series_index);
    out["comments"] = optional_text(row.comments);
    // In this row, tags is one optional string that dumps as text or null, not a list as in the
    // other rows.
    out["tags"] = optional_text(row.tags);
    out["publisher"] = optional_text(row.publisher);
    out["isbn"] = optional_text(row.isbn);
    out["pubdate"] = optional_text(row.pubdate);
    out["timestamp"] = row.timestamp;
    out["author_sort"] = row.author_sort;
    return out;
}

// The dump uses no indentation, keeps non-ASCII as raw UTF-8, and replaces invalid UTF-8 bytes
// with U+FFFD instead of throwing.
std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Message and Unreadable carry no location, only the text.
TomekeepDbError TomekeepDbError::message(std::string text) {
    return {Kind::Message, {}, std::move(text)};
}
TomekeepDbError TomekeepDbError::not_found(std::string location, std::string detail) {
    return {Kind::NotFound, std::move(location), std::move(detail)};
}
TomekeepDbError TomekeepDbError::auth_failed(std::string location, std::string detail) {
    return {Kind::AuthFailed, std::move(location), std::move(detail)};
}
TomekeepDbError TomekeepDbError::unreachable(std::string location, std::string detail) {
    return {Kind::Unreachable, std::move(location), std::move(detail)};
}
TomekeepDbError TomekeepDbError::unreadable(std::string text) {
    return {Kind::Unreadable, {}, std::move(text)};
}

// Only these three kinds are built with a location, so fmt names a place only for them.
bool TomekeepDbError::has_location() const {
    return kind == Kind::NotFound || kind == Kind::AuthFailed || kind == Kind::Unreachable;
}

// Each kind adds its own hint before the detail. Message returns the detail unchanged.
std::string TomekeepDbError::fmt() const {
    switch (kind) {
        case Kind::Message: return detail;
        case Kind::NotFound:
            return "Calibre database not found at " + location +
                   ".\nCheck Settings \u2192 SMB server and Calibre path.\n" + detail;
        case Kind::AuthFailed:
            return "SMB login failed for " + location +
                   ".\nCheck Settings \u2192 SMB user and password.\n" + detail;
        case Kind::Unreachable:
            return "Could not reach the Calibre database at " + location + ".\n" + detail;
        case Kind::Unreadable: return "Calibre database unreadable: " + detail;
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return detail;
}

}  // namespace tomekeep_core::models
