#pragma once
// The trace file "qt-sort.txt" in the temporary folder, for the store only: the first 2000
// lines of each process, appended, never cut. GUI thread only.

#include <QString>

inline constexpr int kTraceLineLimit = 2000;

void trace(const QString& line);
