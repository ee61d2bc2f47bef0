#include "tests/support/widget_look.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QScrollBar>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace tavelo::testing {

namespace {

QString nameOf(const QWidget* widget)
{
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    if (text.isEmpty())
        text = widget->accessibleName();
    if (text.isEmpty())
        text = widget->toolTip();
    const QString kind = QString::fromLatin1(widget->metaObject()->className());
    const QString id = widget->objectName().isEmpty() ? kind : kind + QLatin1Char('#') + widget->objectName();
    return text.isEmpty() ? id : QStringLiteral("%1 \"%2\"").arg(id, text.left(80));
}

// Shown in the root's own window (a dialog over it is a window of its own).
bool shownUnder(const QWidget* widget, const QWidget* root)
{
    return widget->window() == root->window() && widget->isVisibleTo(root) && widget->width() > 0
           && widget->height() > 0;
}

// The widgets a user reads or works: their edges must lie inside what shows them.
bool isLeaf(const QWidget* widget)
{
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return !label->text().isEmpty() || !label->pixmap().isNull();
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QAbstractSlider*>(widget)
           || qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QComboBox*>(widget)
           || qobject_cast<const QLineEdit*>(widget);
}

// Whether `ancestor` is the viewport of an area that scrolls along that axis.
std::pair<bool, bool> scrollsAlong(const QWidget* ancestor)
{
    const auto* area = ancestor->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(ancestor->parentWidget())
                                                : nullptr;
    if (!area || area->viewport() != ancestor)
        return {false, false};
    return {area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff,
            area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff};
}

// A leaf that reaches past an ancestor it is drawn in (cut there), named with how far.
void findCutEdges(const QWidget* root, QStringList& out)
{
    constexpr int kSlack = 1;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (!isLeaf(widget) || !shownUnder(widget, root))
            continue;
        // The widget's extent in each ancestor's coordinates; along an axis a
        // viewport scrolls, only the part in view goes on up.
        QRect extent(widget->pos(), widget->size());
        for (const QWidget* ancestor = widget->parentWidget(); ancestor && !extent.isEmpty();
             ancestor = ancestor->parentWidget()) {
            const auto [sideways, upDown] = scrollsAlong(ancestor);
            const int pastLeft = -extent.left();
            const int pastRight = extent.right() - (ancestor->width() - 1);
            const int pastTop = -extent.top();
            const int pastBottom = extent.bottom() - (ancestor->height() - 1);
            QString edge;
            int by = 0;
            if (!sideways && pastRight > kSlack)
                edge = QStringLiteral("right"), by = pastRight;
            else if (!sideways && pastLeft > kSlack)
                edge = QStringLiteral("left"), by = pastLeft;
            else if (!upDown && pastBottom > kSlack)
                edge = QStringLiteral("bottom"), by = pastBottom;
            else if (!upDown && pastTop > kSlack)
                edge = QStringLiteral("top"), by = pastTop;
            if (!edge.isEmpty()) {
                out << QStringLiteral("%1 reaches %2 px past the %3 edge of %4")
                           .arg(nameOf(widget))
                           .arg(by)
                           .arg(edge, nameOf(ancestor->objectName() == QLatin1String("qt_scrollarea_viewport")
                                              ? ancestor->parentWidget()
                                              : ancestor));
                break;
            }
            if (ancestor == root || ancestor->isWindow())
                break;
            if (sideways)
                extent = QRect(std::max(extent.left(), 0), extent.top(),
                               std::min(extent.right(), ancestor->width() - 1) - std::max(extent.left(), 0) + 1,
                               extent.height());
            if (upDown)
                extent = QRect(extent.left(), std::max(extent.top(), 0), extent.width(),
                               std::min(extent.bottom(), ancestor->height() - 1) - std::max(extent.top(), 0) + 1);
            extent.translate(ancestor->pos());
        }
    }
}

void findShortButtons(const QWidget* root, QStringList& out)
{
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (button->text().isEmpty() || !shownUnder(button, root))
            continue;
        if (const auto* tool = qobject_cast<const QToolButton*>(button);
            tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        const QSize needed = button->minimumSizeHint().expandedTo(QSize(0, 0));
        if (button->width() + 1 < needed.width() || button->height() + 1 < needed.height()) {
            out << QStringLiteral("%1 %2x%3, needs %4x%5")
                       .arg(nameOf(button))
                       .arg(button->width())
                       .arg(button->height())
                       .arg(needed.width())
                       .arg(needed.height());
        }
    }
}

void findLargeWindows(const QWidget* root, QSize screen, QStringList& out)
{
    QList<const QWidget*> windows{root->window()};
    for (const QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->isWindow() && top != root->window()
            && (top->windowType() == Qt::Dialog || top->windowType() == Qt::Sheet))
            windows << top;
    }
    for (const QWidget* window : windows) {
        if (!window->isVisible())
            continue;
        const QSize least = window->minimumSize().expandedTo(
            window->layout() ? window->layout()->totalMinimumSize() : window->minimumSizeHint());
        if (window->width() > screen.width() || window->height() > screen.height()) {
            out << QStringLiteral("the window %1 is %2x%3, larger than the %4x%5 screen")
                       .arg(nameOf(window))
                       .arg(window->width())
                       .arg(window->height())
                       .arg(screen.width())
                       .arg(screen.height());
        } else if (least.width() > screen.width() || least.height() > screen.height()) {
            out << QStringLiteral("the window %1 cannot shrink below %2x%3, larger than the %4x%5 screen")
                       .arg(nameOf(window))
                       .arg(least.width())
                       .arg(least.height())
                       .arg(screen.width())
                       .arg(screen.height());
        }
    }
}

// Events handled just now may have made widgets or shown a scroll bar whose
// layouts wait in the queue: measure what they settle on, as a user sees it.
void settleLayouts()
{
    QApplication::processEvents();
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

} // namespace

std::string clippedLabels(const QWidget* root)
{
    settleLayouts();
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!shownUnder(label, root) || label->text().isEmpty())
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

std::string lookProblems(const QWidget* root, QSize screen)
{
    settleLayouts();
    QStringList out;
    const std::string labels = clippedLabels(root);
    if (!labels.empty())
        out << QStringLiteral("cut labels: ") + QString::fromStdString(labels);
    findShortButtons(root, out);
    findCutEdges(root, out);
    findLargeWindows(root, screen, out);
    return out.join(QStringLiteral("\n")).toStdString();
}

void saveScreenShot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("TAVELO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QApplication::processEvents();
    widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace tavelo::testing
