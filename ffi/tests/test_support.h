#pragma once
// Shared by the export tests: a private core data folder, a small generated library, and
// envelope helpers that copy and release every result at once, as the front end does.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library_generator/library_generator.h"
#include "process_probe.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "tomekeep_ffi.h"

namespace ffi_test {

using nlohmann::json;
using tomekeep_testing::env;

inline std::string take(char* text) {
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string out(text);
    tomekeep_string_free(text);
    return out;
}

inline json take_json(char* text) { return json::parse(take(text)); }

inline std::vector<std::uint8_t> take_bytes(TomekeepBytes bytes) {
    std::vector<std::uint8_t> out;
    if (bytes.data != nullptr) out.assign(bytes.data, bytes.data + bytes.len);
    tomekeep_bytes_free(bytes.data, bytes.len);
    return out;
}

// A folder of the test that others may read (smbd serves it as an unprivileged user),
// removed with everything in it when the object goes.
class OpenFolder : public tomekeep_testing::TempDir {
public:
    explicit OpenFolder(std::string_view prefix) : TempDir(prefix) { let_others_read(); }
};

// HOME in a fresh folder and XDG_DATA_HOME unset, so the core data folder is private to the
// test, until the object goes.
class PrivateHome : public OpenFolder {
public:
    PrivateHome() : OpenFolder("ffi-home") {
        ::setenv("HOME", str().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
};

inline std::filesystem::path core_data_dir(const std::string& home) {
    return std::filesystem::path(home) / ".local/share/tomekeep";
}

// Five books: a 1000x1500 JPEG cover, a small PNG cover, an EPUB-only cover, no cover at
// all, and a non-ASCII title; a tag with blanks and a two-book series.
inline json sample_description() {
    return json::parse(R"({"books": [
      {"id": 1, "title": "Zebra Tale", "authors": ["Ann Alpha"], "series": "Saga",
       "series_index": 2, "tags": ["big cats"], "timestamp": "2023-01-03 10:00:00+00:00",
       "cover": {"width": 1000, "height": 1500, "format": "jpeg"}},
      {"id": 2, "title": "Ångström Études", "authors": ["Bob Beta"], "series": "Saga",
       "series_index": 1, "tags": ["big cats", "physics"],
       "timestamp": "2023-01-05 10:00:00+00:00",
       "cover": {"width": 120, "height": 150, "format": "png"}},
      {"id": 3, "title": "Apple Orchard", "authors": ["Cat Gamma"],
       "timestamp": "2023-01-01 10:00:00+00:00", "has_cover": true, "cover": false,
       "formats": [{"format": "EPUB", "epub_cover": {"width": 300, "height": 450,
                                                      "format": "jpeg", "declare": "epub3"}}]},
      {"id": 4, "title": "Moonless Night", "authors": ["Ann Alpha"],
       "timestamp": "2023-01-04 10:00:00+00:00", "has_cover": false},
      {"id": 5, "title": "Daybreak", "authors": ["Dan Delta"], "publisher": "Pub & Co",
       "timestamp": "2023-01-02 10:00:00+00:00", "comments": "<p>Line one &amp; two</p>"}
    ]})");
}

inline void make_library(const std::filesystem::path& dir, const json& description) {
    auto made = tomekeep_tools::make_library(description, dir);
    ASSERT_TRUE(made) << made.error();
}

inline std::string local_cfg(const std::string& dir, const std::string& extra = "") {
    json cfg = {{"source", "local"}, {"local_dir", dir}};
    std::string text = cfg.dump();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
}

inline std::vector<std::int64_t> ids_of(const json& rows) {
    std::vector<std::int64_t> ids;
    for (const json& row : rows) ids.push_back(row.at("id").get<std::int64_t>());
    return ids;
}

}  // namespace ffi_test
