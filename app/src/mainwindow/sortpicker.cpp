/*
 * Maps the store's browse mode, drill kind and sort to the sort picker's entries, and an entry's
 * text back to a sort. fillFor builds the list a view offers and selects the entry whose text
 * entryOfSort gives for the current sort; sortForEntry reverses that by comparing the chosen text
 * against the same six constants, so an entry's text is its identity.
 */
#include "mainwindow/sortpicker.h"

namespace SortPicker {

namespace {

const QString kIndex = QStringLiteral("Index");
const QString kAuthor = QStringLiteral("Author");
const QString kAtoZ = QStringLiteral("A–Z");
const QString kZtoA = QStringLiteral("Z–A");
const QString kNewest = QStringLiteral("Newest");
const QString kOldest = QStringLiteral("Oldest");

QString entryOfSort(TomekeepStore::Sort sort) {
    switch (sort) {
        case TomekeepStore::TitleAsc: return kAtoZ;
        case TomekeepStore::TitleDesc: return kZtoA;
        case TomekeepStore::Newest: return kNewest;
        case TomekeepStore::Oldest: return kOldest;
        default: return kAuthor;
    }
}

}  // namespace

Fill fillFor(TomekeepStore::Mode mode, const QString& drillKind, TomekeepStore::Sort sort) {
    Fill fill;
    if (drillKind == QLatin1String("series")) {
        fill.entries = {kIndex, kAtoZ, kZtoA};
        // Only the two title orders have their own entries here; AuthorOrder, Newest or Oldest all
        // select Index at 0.
        fill.selected = sort == TomekeepStore::TitleAsc    ? 1
                        : sort == TomekeepStore::TitleDesc ? 2
                                                           : 0;
        return fill;
    }
    switch (mode) {
        case TomekeepStore::Books: fill.entries = {kNewest, kOldest, kAuthor, kAtoZ, kZtoA}; break;
        case TomekeepStore::Series: fill.entries = {kAuthor, kAtoZ, kZtoA}; break;
        default:  // Authors and Tags
            fill.entries = {kAtoZ, kZtoA};
            break;
    }
    // When the view lacks the sort's entry, indexOf gives -1 and qMax falls back to the first:
    // Newest in Series looks for "Newest", finds none, selects "Author".
    fill.selected = qMax(0, fill.entries.indexOf(entryOfSort(sort)));
    return fill;
}

TomekeepStore::Sort sortForEntry(const QString& text) {
    if (text == kAtoZ) return TomekeepStore::TitleAsc;
    if (text == kZtoA) return TomekeepStore::TitleDesc;
    if (text == kNewest) return TomekeepStore::Newest;
    if (text == kOldest) return TomekeepStore::Oldest;
    return TomekeepStore::AuthorOrder;
}

}  // namespace SortPicker
