#pragma once
// The small library the browse and search tests query, written by the project's generator
// into a private temporary folder and opened the way the core opens every library.
//
//  id title            authors              series [index]        tags                 pubdate
//   1 The First Ring   Ann Archer           Five Rings [1]        fantasy              1990
//   2 Second Ring      Ann Archer           Five Rings [2]        Epic Fantasy         1992
//   3 Third Ring       Ann Archer           Five Rings [3, int]   chosen               1995
//   4 Fourth Ring      Ann Archer           Five Rings [4]        -                    1999
//   5 Fifth Ring       Ann Archer           Five Rings [5]        -                    2001
//   6 Zeta Path        Bob Brown            Twin Paths [1]        fantasy              1980
//   7 Alpha Path       Cid Cole             Twin Paths [2]        -                    1981
//   8 Beta Path        (none)               Twin Paths [0.5]      -                    1982
//   9 Lonely Tale      (none)               Orphan Saga [1]       "a, b"               1983
//  10 Shared Work      Ann Archer, Bob Brown -                    "a, b", fantasy      NULL
//  11 Route 50 Notes   Cid Cole             Roads ['abc', text]   -                    0101
//  12 Café Stories     Cid Cole             Cafe Chronicles [1]   fantasy              2010
//  13 O'Hara: Rise     Zoë Zeller           -                     -                    1985
//
// Publishers: Acme (1, 2), Bolt Press (10, 13). Comments: 10 "<p>Dragons everywhere</p>",
// 13 "Back\slash". The author "Dora Dunn" and the tag "unused" exist without any book.
// Every title sort is distinct, so the only ties in a title order are the rows of one book.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/memory_db.h"
#include "db/row_reader.h"
#include "library_generator/library_generator.h"
#include "source/source.h"
#include "test_library.h"

namespace tomekeep_core::db::test_library {

// A generated library folder, removed again when the object goes.
class TempLibrary {
public:
    explicit TempLibrary(const nlohmann::json& description)
        : db_(testing::make_and_open(description, dir_.str())) {}
    TempLibrary(const TempLibrary&) = delete;
    TempLibrary& operator=(const TempLibrary&) = delete;

    sqlite3* db() const { return db_.get(); }
    source::FileSource source() const { return source::FileSource::local(dir_.str()); }
    std::string root() const { return dir_.str(); }

    // Runs statements on the private in-memory copy (never on the library's file).
    void exec(const std::string& sql) const {
        char* error = nullptr;
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        }
        sqlite3_free(error);
    }

    // A single integer answer, for looking ids up by name.
    std::int64_t scalar(const std::string& sql) const {
        auto stmt = prepare(db_.get(), sql);
        if (!stmt) {
            ADD_FAILURE() << stmt.error().fmt();
            return -1;
        }
        auto row = step(db_.get(), stmt->get());
        if (!row || !*row) {
            ADD_FAILURE() << "no row: " << sql;
            return -1;
        }
        return sqlite3_column_int64(stmt->get(), 0);
    }

private:
    testing::TempDir dir_;  // declared first: the connection goes before its folder
    Connection db_;
};

inline nlohmann::json query_library_description() {
    return nlohmann::json::parse(R"json({"books": [
  {"id": 1, "title": "The First Ring", "authors": ["Ann Archer"],
   "series": "Five Rings", "series_index": 1.0, "tags": ["fantasy"], "publisher": "Acme",
   "pubdate": "1990-05-01 00:00:00+00:00"},
  {"id": 2, "title": "Second Ring", "authors": ["Ann Archer"],
   "series": "Five Rings", "series_index": 2.0, "tags": ["Epic Fantasy"], "publisher": "Acme",
   "pubdate": "1992-01-01 00:00:00+00:00"},
  {"id": 3, "title": "Third Ring", "authors": ["Ann Archer"],
   "series": "Five Rings", "raw": {"series_index": 3}, "tags": ["chosen"],
   "pubdate": "1995-12-31 00:00:00+00:00"},
  {"id": 4, "title": "Fourth Ring", "authors": ["Ann Archer"],
   "series": "Five Rings", "series_index": 4.0, "pubdate": "1999-06-01 00:00:00+00:00"},
  {"id": 5, "title": "Fifth Ring", "authors": ["Ann Archer"],
   "series": "Five Rings", "series_index": 5.0, "pubdate": "2001-01-01 00:00:00+00:00"},
  {"id": 6, "title": "Zeta Path", "authors": ["Bob Brown"],
   "series": "Twin Paths", "series_index": 1.0, "tags": ["fantasy"],
   "pubdate": "1980-01-01 00:00:00+00:00"},
  {"id": 7, "title": "Alpha Path", "authors": ["Cid Cole"],
   "series": "Twin Paths", "series_index": 2.0, "pubdate": "1981-01-01 00:00:00+00:00"},
  {"id": 8, "title": "Beta Path", "authors": [],
   "series": "Twin Paths", "series_index": 0.5, "pubdate": "1982-01-01 00:00:00+00:00"},
  {"id": 9, "title": "Lonely Tale", "authors": [],
   "series": "Orphan Saga", "series_index": 1.0, "tags": ["a, b"],
   "pubdate": "1983-01-01 00:00:00+00:00"},
  {"id": 10, "title": "Shared Work", "authors": ["Ann Archer", "Bob Brown"],
   "tags": ["a, b", "fantasy"], "publisher": "Bolt Press",
   "comments": "<p>Dragons everywhere</p>", "pubdate": null},
  {"id": 11, "title": "Route 50 Notes", "authors": ["Cid Cole"],
   "series": "Roads", "raw": {"series_index": "abc"}, "pubdate": "0101-01-01 00:00:00+00:00"},
  {"id": 12, "title": "Café Stories", "authors": ["Cid Cole"],
   "series": "Cafe Chronicles", "series_index": 1.0, "tags": ["fantasy"],
   "pubdate": "2010-01-01 00:00:00+00:00"},
  {"id": 13, "title": "O'Hara: Rise", "authors": ["Zoë Zeller"], "publisher": "Bolt Press",
   "comments": "Back\\slash", "pubdate": "1985-01-01 00:00:00+00:00"}
]})json");
}

// `expected` lists the keys in order, separated by `sep`. Keys inside "[...]" are one
// tie group: rows whose ORDER BY keys are equal come in the engine's order, so a group is
// compared as a multiset.
inline ::testing::AssertionResult in_order(const std::vector<std::string>& actual,
                                           std::string_view expected, char sep) {
    std::vector<std::vector<std::string>> groups;
    bool in_group = false;
    std::size_t start = 0;
    while (start <= expected.size()) {
        std::size_t end = expected.find(sep, start);
        if (end == std::string_view::npos) end = expected.size();
        std::string_view key = expected.substr(start, end - start);
        while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        start = end + 1;
        if (key.empty()) continue;
        const bool opens = key.front() == '[';
        if (opens) key.remove_prefix(1);
        const bool closes = !key.empty() && key.back() == ']';
        if (closes) key.remove_suffix(1);
        if (!in_group) groups.emplace_back();
        groups.back().emplace_back(key);
        in_group = (in_group || opens) && !closes;
    }

    auto show = [](const std::vector<std::string>& keys) {
        std::string out;
        for (const std::string& key : keys) out += (out.empty() ? "" : " | ") + key;
        return out;
    };
    auto failure = [&] {
        return ::testing::AssertionFailure() << "got  " << show(actual) << "\nwant " << expected;
    };
    std::size_t total = 0;
    for (const auto& group : groups) total += group.size();
    if (total != actual.size()) return failure();
    std::size_t at = 0;
    for (const auto& group : groups) {
        const auto first = actual.begin() + static_cast<std::ptrdiff_t>(at);
        std::vector<std::string> got(first, first + static_cast<std::ptrdiff_t>(group.size()));
        std::vector<std::string> want = group;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want) return failure();
        at += group.size();
    }
    return ::testing::AssertionSuccess();
}

// The library above, plus the author and the tag that no book carries.
inline std::unique_ptr<TempLibrary> open_query_library() {
    auto library = std::make_unique<TempLibrary>(query_library_description());
    library->exec(
        "INSERT INTO authors(name, sort) VALUES ('Dora Dunn', 'Dunn, Dora');"
        "INSERT INTO tags(name) VALUES ('unused');");
    return library;
}

// Base of the browse and search suites: the query library, made once per suite since the
// tests only read it.
class QueryLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { library_ = open_query_library().release(); }
    static void TearDownTestSuite() {
        delete library_;
        library_ = nullptr;
    }

    static sqlite3* db() { return library_->db(); }
    static source::FileSource src() { return library_->source(); }

    static inline TempLibrary* library_ = nullptr;
};

}  // namespace tomekeep_core::db::test_library
