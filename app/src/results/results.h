#pragma once
// The front end's doorway for the core's answers:
//   results/ffiresult.h  ffiOk, ffiBytes: copy a core result and release it at once
//   results/rows.h       BookItem, AuthorItem, SeriesItem, TagItem, DetailItem, the list
//                        readers parseBooks/parseAuthors/parseSeries/parseTags, displayTitle
// Everything here is free of state and safe on any thread.

#include "results/ffiresult.h"
#include "results/rows.h"
