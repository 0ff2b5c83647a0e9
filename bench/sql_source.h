#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tomekeep_bench {

// One run of adjacent C++ string literals in a source file ("a" "b" reads as "ab"), the way
// the compiler joins them, with escapes decoded and raw strings taken as they stand.
struct SourceLiteral {
    std::string text;
    std::string file;
    int line = 0;
};

std::vector<SourceLiteral> read_source_literals(const std::string& path);

// The literals of every *.cpp file in a folder (sorted by file name).
std::vector<SourceLiteral> read_folder_literals(const std::string& folder);

// The SQL the sqlite3 CLI baseline runs, assembled from the core's own query code so that a
// change there changes the baseline too.
struct BaselineSql {
    std::string name;  // e.g. "fetch_books title"
    std::string sql;   // complete statement, parameters already bound as SQL literals
    std::string from;  // where its pieces were found, for the report
};

// Finds the first literal whose text, with runs of white space folded to one blank, contains
// every needle; nothing when none does.
std::optional<SourceLiteral> find_literal(const std::vector<SourceLiteral>& lits,
                                          const std::vector<std::string>& needles);

// White space folded to single blanks and trimmed.
std::string fold_space(const std::string& s);

// A SQL string literal holding s.
std::string sql_quote(const std::string& s);

// Replaces each "?" outside quotes, in order, by the next value (already SQL text); a
// "?NNN" takes the value NNN (1-based). Returns nothing when the counts disagree.
std::optional<std::string> bind_inline(const std::string& sql,
                                       const std::vector<std::string>& values);

}  // namespace tomekeep_bench
