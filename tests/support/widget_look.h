#pragma once
// How a screen looks, for widget tests: which shown labels are cut off, and a
// picture of a widget saved when TAVELO_SCREENSHOT_DIR names a folder
// (`TAVELO_SCREENSHOT_DIR=build/screenshots ctest -R screens`), so a run
// under Xvfb leaves the states a developer wants to look at.
// Header only: the support library itself links no widgets.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

namespace tavelo::testing {

// The texts of the labels under `root` shown smaller than their text needs,
// each with the size it has and the size it needs; empty when none is.
inline std::string clippedLabels(const QWidget* root)
{
    QApplication::processEvents();
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty() || label->width() <= 0)
            continue;
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        const bool tooNarrow = !label->wordWrap() && label->width() < label->minimumSizeHint().width();
        if (label->height() < needed || tooNarrow) {
            out << QStringLiteral("\"%1\" %2x%3, needs %4x%5")
                       .arg(label->text())
                       .arg(label->width())
                       .arg(label->height())
                       .arg(label->wordWrap() ? label->width() : label->minimumSizeHint().width())
                       .arg(needed);
        }
    }
    return out.join(QStringLiteral("; ")).toStdString();
}

// Saves a picture of the widget as <name>.png in TAVELO_SCREENSHOT_DIR; nothing without it.
inline void saveScreenShot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("TAVELO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QApplication::processEvents();
    widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace tavelo::testing
