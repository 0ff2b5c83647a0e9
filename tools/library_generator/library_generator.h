#pragma once
// Makes Calibre library folders for tests, benchmarks and the sample library: metadata.db
// with Calibre's real schema (user_version 25, its triggers, deterministic title_sort() and
// uuid4()), one folder "Author/Title (id)" per book holding the files named in `data`, and
// cover.jpg when the book has a cover. Link with the CMake target tomekeep_library_generator;
// the CLI is `tomekeep-make-library <description.json> <out-dir>` or
// `tomekeep-make-library --books N [--covers WxH] <out-dir>`.
//
// Description (JSON). Only "books" is required; every book member is optional.
//
// {
//   "books": [
//     {
//       "id": 12,                       // books.id; default: one more than the largest so far
//       "title": "The Hound",           // default "Unknown"; books.sort becomes title_sort(title):
//                                       //   a leading "The ", "A " or "An " moves to the end
//       "sort": "Hound, The",           // custom books.sort, set by UPDATE after the insert
//       "authors": ["Arthur Conan Doyle", {"name": "Ann", "sort": "Ann, X"}],
//                                       // default ["Unknown"]; [] = a book without author link.
//                                       // authors.sort defaults to "Last, First ..."; an author
//                                       // named twice (also across books) is one row
//       "author_sort": "Doyle, Arthur", // books.author_sort; default the authors' sorts joined
//                                       // by " & "
//       "series": "Holmes", "series_index": 1.5,   // series_index defaults to 1.0 (schema)
//       "tags": ["mystery", "classics"],           // linked in this order
//       "publisher": "Newnes",
//       "identifiers": {"isbn": "978...", "goodreads": "1"},   // "isbn": "..." works too
//       "comments": "<p>HTML &amp; all</p>",
//       "timestamp": "2023-01-15 10:20:30.123456+00:00",  // default: 2023-01-01 plus id days
//       "pubdate": "0101-01-01 00:00:00+00:00",  // or null for NULL; default = timestamp
//       "path": "Arthur Conan Doyle/The Hound (12)",     // default "<first author>/<title> (<id>)"
//                                       // with / \ : * ? " < > | made "_"
//       "has_cover": true,              // books.has_cover; default: true when "cover" is given;
//                                       // true without "cover" writes a 300x450 JPEG
//       "cover": {"width": 1000, "height": 1500, "format": "jpeg", "color": [200, 40, 40]},
//                                       // writes cover.jpg (a real image made with libvips;
//                                       // "format" "png" puts PNG bytes under that name);
//                                       // "cover": false writes none even with has_cover true
//       "formats": [                    // one `data` row and one file "<name>.<format lower>"
//         {"format": "EPUB",            // EPUB files are real EPUBs made with libzip
//          "name": "The Hound - Arthur Conan Doyle",  // default "<title> - <first author>"
//          "epub_cover": {"width": 600, "height": 900, "format": "png",
//                         "declare": "epub3"}},   // cover image inside the EPUB, declared
//                                       // "epub3" (properties="cover-image"), "epub2"
//                                       // (<meta name="cover">), "name" (only the word cover
//                                       // in id/href) or "none" (undeclared "image1")
//         {"format": "PDF", "content": "text", "size": 1000}  // other formats: the given
//                                       // text, or `size` bytes of filler
//       ],
//       "files": false,                 // false: no folder or files at all for this book
//       "raw": {"title": {"blob": "00ff"}, "series_index": "abc"}
//                                       // after all else, UPDATE books columns (id, title,
//                                       // sort, author_sort, path, has_cover, series_index,
//                                       // timestamp, pubdate) to raw values
//     }
//   ]
// }
//
// Value forms for raw values and for names (title, author name/sort, series, tags,
// publisher, comments, identifier values): a JSON string is TEXT, an integer INTEGER, a
// float REAL, a bool INTEGER 0/1, null NULL, {"blob": "<hex>"} a BLOB and {"text_hex":
// "<hex>"} TEXT with those exact bytes (for invalid UTF-8). Columns declared NOT NULL (title,
// path, names, series_index) still refuse NULL: use a BLOB or a mistyped value instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tomekeep_tools {

// Writes the library described by `description` into `out_dir` (created when missing). An
// existing metadata.db there is replaced. Errors are plain texts.
std::expected<void, std::string> make_library(const nlohmann::json& description,
                                              const std::filesystem::path& out_dir);

// A large synthetic library for benchmarks, written in one transaction: `books` books over
// books/5 authors, every third in one of books/10 series, two of 50 tags each, timestamps a
// minute apart. Without covers no book folders are made (has_cover 0); with a cover size
// every book gets its folder and a distinct cover.jpg of that size (has_cover 1).
struct SyntheticOptions {
    std::size_t books = 1000;
    int cover_width = 0;  // 0: no covers
    int cover_height = 0;
};
std::expected<void, std::string> make_synthetic_library(const SyntheticOptions& options,
                                                        const std::filesystem::path& out_dir);

// Image and EPUB bytes, also handy for tests on their own.
struct ImageSpec {
    int width = 600;
    int height = 900;
    bool png = false;                               // else JPEG
    std::uint8_t red = 70, green = 90, blue = 160;  // tint of the gradient
};
std::expected<std::string, std::string> make_image(const ImageSpec& spec);

enum class EpubCoverDeclaration { Epub3, Epub2, Name, None };
struct EpubSpec {
    std::string title = "Untitled";
    std::string author = "Unknown";
    bool has_cover = false;
    ImageSpec cover;
    EpubCoverDeclaration declare = EpubCoverDeclaration::Epub3;
};
// Writes a small valid EPUB (mimetype stored first, container, OPF, one chapter).
std::expected<void, std::string> write_epub(const EpubSpec& spec,
                                            const std::filesystem::path& file);

// Calibre's default title sort: a leading English article moves to the end ("The X" →
// "X, The"); the sort registered as title_sort() in generated databases.
std::string calibre_title_sort(const std::string& title);

// "First Middle Last" → "Last, First Middle" (a single word stays as it is).
std::string calibre_author_sort(const std::string& name);

}  // namespace tomekeep_tools
