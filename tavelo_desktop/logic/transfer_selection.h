#pragma once
// Select-all rules of the photo transfer list. Generic over the item type,
// compared with its own ==. A "set" here is a QList without duplicates,
// in the order items were added.

#include <QList>
#include <QString>

namespace tavelo {

// The library items that are still selected, in library order.
template<typename T>
QList<T> selectionStillInLibrary(const QList<T>& selected, const QList<T>& library)
{
    QList<T> out;
    if (selected.isEmpty())
        return out;
    for (const T& item : library)
        if (selected.contains(item) && !out.contains(item))
            out.append(item);
    return out;
}

template<typename T>
bool allVisibleSelected(const QList<T>& visible, const QList<T>& selected)
{
    if (visible.isEmpty())
        return false;
    for (const T& item : visible)
        if (!selected.contains(item))
            return false;
    return true;
}

template<typename T>
QString selectAllLabel(const QList<T>& visible, const QList<T>& selected)
{
    return allVisibleSelected(visible, selected) ? QStringLiteral("Deselect All") : QStringLiteral("Select All");
}

// Deselects every visible item when all are selected, else selects them all.
template<typename T>
QList<T> toggleSelectAll(const QList<T>& visible, const QList<T>& selected)
{
    QList<T> out = selected;
    if (allVisibleSelected(visible, selected)) {
        out.removeIf([&visible](const T& item) { return visible.contains(item); });
        return out;
    }
    for (const T& item : visible)
        if (!out.contains(item))
            out.append(item);
    return out;
}

} // namespace tavelo
