#pragma once
// The Kobo module (tomekeep_core::kobo, library tomekeep_kobo): how a library book is found
// among the files on the e-reader. One include for all of it; the pieces live in
//
//   kobo/names.h    name keys and folds (norm, author_key, title_sort, ...), sanitize,
//                   predicted_path (where a book is stored on the device), last_name
//   kobo/matcher.h  Candidate, parse_candidate, classify and its Match; the listing cache
//                   "kobo_index.txt" (cached_paths, save_paths, add_cached_path,
//                   forget_cached_path)
//   kobo/shell.h    the one quoting function for shell text (shell_quote, esc) and every
//                   command that carries a path: koreader_open_cmd, file_exists_cmd,
//                   kFindBooksCmd
//
// The device operations built on these (resolve, open, the EPUB pick) are in kobo/open/open.h.

#include "kobo/matcher.h"
#include "kobo/names.h"
#include "kobo/shell.h"
