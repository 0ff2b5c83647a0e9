#pragma once
// Helpers for the query tests: a private temporary folder and a generated library opened the
// way the application opens one (whole file read, then copied into memory).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/memory_db.h"
#include "library_generator/library_generator.h"
#include "source/source.h"
#include "testing/temp_dir.h"

namespace tomekeep_core::db::testing {

using tomekeep_testing::TempDir;

// The library's metadata.db copied into memory; fails the current test on any error.
inline Connection open_library(const std::string& dir) {
    auto bytes = source::read_local_db(dir);
    if (!bytes) {
        ADD_FAILURE() << bytes.error().fmt();
        return nullptr;
    }
    auto conn = open_memory_db(*bytes);
    if (!conn) {
        ADD_FAILURE() << conn.error().fmt();
        return nullptr;
    }
    return std::move(*conn);
}

// Writes the described library into `dir` and opens it.
inline Connection make_and_open(const nlohmann::json& description, const std::string& dir) {
    auto made = tomekeep_tools::make_library(description, dir);
    if (!made) {
        ADD_FAILURE() << made.error();
        return nullptr;
    }
    return open_library(dir);
}

}  // namespace tomekeep_core::db::testing
