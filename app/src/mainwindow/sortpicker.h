#pragma once
// What the sort picker offers for a view, and which entry stands for the store's sort.
// Kept apart from the window so the table can be checked without one.

#include <QString>
#include <QStringList>

#include "store/tomekeepstore.h"

namespace SortPicker {

struct Fill {
    QStringList entries;
    int selected = 0;
};

// The entries for the current view (a series drill has its own three) and the one that
// shows `sort`; the first entry when no entry names it.
Fill fillFor(TomekeepStore::Mode mode, const QString& drillKind, TomekeepStore::Sort sort);

// The sort an entry's text stands for; "Author", "Index" and anything unknown mean the
// author (or series-index) order.
TomekeepStore::Sort sortForEntry(const QString& text);

}  // namespace SortPicker
