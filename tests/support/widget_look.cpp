#include "tests/support/widget_look.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGraphicsEffect>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
    const auto* area =
        ancestor->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(ancestor->parentWidget()) : nullptr;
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
        const QSize least = window->minimumSize().expandedTo(window->layout() ? window->layout()->totalMinimumSize()
                                                                              : window->minimumSizeHint());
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

// A text a user types in scrolls on its own: that is the field, not a second area.
bool isTypingArea(const QAbstractScrollArea* area)
{
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(area))
        return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(area))
        return !rich->isReadOnly();
    return false;
}

QString areaName(const QAbstractScrollArea* area)
{
    const QString kind = QString::fromLatin1(area->metaObject()->className());
    return area->objectName().isEmpty() ? kind : kind + QLatin1Char('#') + area->objectName();
}

// A page or column that scrolls up and down holds rows no wider than what shows
// them: no content wider than its viewport, nothing scrolled sideways, no
// horizontal bar brought back by a long line.
void findWideContent(const QWidget* root, QStringList& out)
{
    for (const QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        if (!shownUnder(area, root) || isTypingArea(area) || area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)
            continue;
        const int viewport = area->viewport()->width();
        int content = 0;
        if (const auto* scroll = qobject_cast<const QScrollArea*>(area); scroll && scroll->widget())
            content = scroll->widget()->width();
        const QScrollBar* sideways = area->horizontalScrollBar();
        if (content > viewport + 1) {
            out << QStringLiteral("the rows of %1 are %2 px wide, wider than its %3 px viewport")
                       .arg(areaName(area))
                       .arg(content)
                       .arg(viewport);
        } else if (sideways->maximum() > 0) {
            out << QStringLiteral("the rows of %1 are %2 px wider than its viewport")
                       .arg(areaName(area))
                       .arg(sideways->maximum());
        }
    }
}

// One area scrolls each way: an area that scrolls inside another that scrolls the same way makes the user scroll twice.
void findNestedScrolling(const QWidget* root, QStringList& out)
{
    for (const QAbstractScrollArea* inner : root->findChildren<QAbstractScrollArea*>()) {
        if (!shownUnder(inner, root) || isTypingArea(inner))
            continue;
        const QAbstractScrollArea* outer = nullptr;
        for (const QWidget* up = inner->parentWidget(); up && !up->isWindow() && !outer; up = up->parentWidget())
            outer = qobject_cast<const QAbstractScrollArea*>(up);
        if (!outer || !outer->viewport()->isAncestorOf(inner))
            continue;
        const auto scrolls = [](const QAbstractScrollArea* area, Qt::Orientation way) {
            const QScrollBar* bar = way == Qt::Vertical ? area->verticalScrollBar() : area->horizontalScrollBar();
            const Qt::ScrollBarPolicy policy =
                way == Qt::Vertical ? area->verticalScrollBarPolicy() : area->horizontalScrollBarPolicy();
            return policy != Qt::ScrollBarAlwaysOff && bar->maximum() > 0;
        };
        for (const Qt::Orientation way : {Qt::Vertical, Qt::Horizontal}) {
            if (scrolls(inner, way) && scrolls(outer, way)) {
                out << QStringLiteral("%1 scrolls %2 inside %3, which scrolls that way too")
                           .arg(areaName(inner),
                                way == Qt::Vertical ? QStringLiteral("up and down") : QStringLiteral("sideways"),
                                areaName(outer));
            }
        }
    }
}

// A grid of tiles fills the rows it has: a row that leaves room for one more
// tile while others wait on the next row has an empty column.
void findGridGaps(const QWidget* root, QStringList& out)
{
    for (const QListView* grid : root->findChildren<QListView*>()) {
        if (!shownUnder(grid, root) || grid->viewMode() != QListView::IconMode || !grid->isWrapping()
            || grid->flow() != QListView::LeftToRight || !grid->model())
            continue;
        const int count = grid->model()->rowCount(grid->rootIndex());
        if (count < 2)
            continue;
        const QRect first = grid->visualRect(grid->model()->index(0, 0, grid->rootIndex()));
        int inRow = 1;
        QRect last = first;
        for (int row = 1; row < count; ++row) {
            const QRect rect = grid->visualRect(grid->model()->index(row, 0, grid->rootIndex()));
            if (rect.top() != first.top())
                break;
            ++inRow;
            last = rect;
        }
        const int pitch = inRow > 1 ? (last.left() - first.left()) / (inRow - 1) : first.width();
        const int room = grid->viewport()->width() - (last.left() + pitch);
        if (inRow < count && pitch > 0 && room >= pitch / 2) {
            out << QStringLiteral("%1 puts %2 tiles in a row and leaves %3 px empty, room for another column")
                       .arg(nameOf(grid))
                       .arg(inRow)
                       .arg(room + pitch - first.width());
        } else if (last.right() >= grid->viewport()->width() + 1) {
            out << QStringLiteral("%1 has a row %2 px wide, wider than its %3 px viewport")
                       .arg(nameOf(grid))
                       .arg(last.right() + 1)
                       .arg(grid->viewport()->width());
        }
    }
}

// Spinners turning over a picture that is shown (a picture much larger than the spinner, under it).
QStringList spinnersOverPictures(const QWidget* root)
{
    QStringList found;
    const QWidget* window = root->window();
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (const QWidget* spinner : root->findChildren<QWidget*>()) {
        if (!spinner->inherits("tavelo::Spinner") || !shownUnder(spinner, root))
            continue;
        const QPoint centre = spinner->mapTo(window, spinner->rect().center());
        for (const QLabel* picture : labels) {
            if (!picture->isVisibleTo(window) || picture->pixmap().isNull() || picture->width() < 3 * spinner->width()
                || picture->height() < 3 * spinner->height())
                continue;
            if (QRect(picture->mapTo(window, QPoint(0, 0)), picture->size()).contains(centre)) {
                found << QStringLiteral("a spinner turns over the %1x%2 picture %3")
                             .arg(picture->width())
                             .arg(picture->height())
                             .arg(nameOf(picture));
                break;
            }
        }
    }
    return found;
}

// A button a floating card lies over cannot be pressed, also for the few
// seconds a notice or a toast shows. A side sheet lies over the whole page on
// purpose and is not counted, nor is the window's notice where it still floats
// (property "passingNotice": over a full-window page that keeps no place for it).
void findCoveredButtons(const QWidget* root, QStringList& out)
{
    QWidget* window = root->window();
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!shownUnder(button, root) || button->visibleRegion().isEmpty())
            continue;
        // Its middle and its corners, a little inside.
        const QRect inside = button->rect().adjusted(3, 3, -3, -3);
        for (const QPoint point :
             {inside.center(), inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight()}) {
            if (!button->visibleRegion().contains(point))
                continue; // scrolled out of view, not covered
            const QWidget* top = window->childAt(button->mapTo(window, point));
            if (!top || top == button || button->isAncestorOf(top) || top->isAncestorOf(button))
                continue;
            // A side sheet lies over the whole window on purpose: what is behind it waits.
            bool sheet = false;
            for (const QWidget* up = top; up && !sheet; up = up->parentWidget())
                sheet = up->inherits("tavelo::SideSheet") || up->property("passingNotice").toBool();
            if (!sheet) {
                out << QStringLiteral("%1 lies under %2").arg(nameOf(button), nameOf(top));
                break;
            }
        }
    }
}

// A spinner shows only while an answer is awaited: one still over its picture
// after a while has missed the answer.
void findStuckSpinners(const QWidget* root, QStringList& out)
{
    constexpr int kLoadMs = 3000; // a thumbnail's decode, with room for a busy machine
    QElapsedTimer waited;
    waited.start();
    QStringList found = spinnersOverPictures(root);
    while (!found.isEmpty() && waited.elapsed() < kLoadMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        found = spinnersOverPictures(root);
    }
    for (const QString& spinner : found)
        out << spinner + QStringLiteral(" after its load ended");
}

// A preview that shows a tile larger (a widget with the property
// "hoverPreview") sits where it hides none of the tiles (widgets with the
// property "tile") the user compares it with.
void findPreviewsOverTiles(const QWidget* root, QStringList& out)
{
    const QWidget* window = root->window();
    const QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (const QWidget* preview : widgets) {
        if (!preview->property("hoverPreview").toBool() || !shownUnder(preview, root))
            continue;
        // The picture, not the room kept around it for its shadow.
        const QRect shown(preview->mapTo(window, preview->contentsRect().topLeft()), preview->contentsRect().size());
        for (const QWidget* tile : widgets) {
            if (!tile->property("tile").toBool() || !shownUnder(tile, root) || tile->isAncestorOf(preview)
                || preview->isAncestorOf(tile))
                continue;
            // Only the part of the tile in view: one scrolled away hides behind nothing.
            const QRegion inView = tile->visibleRegion().translated(tile->mapTo(window, QPoint(0, 0)));
            const QRect covered = inView.intersected(shown).boundingRect();
            if (covered.width() > 2 && covered.height() > 2) {
                out << QStringLiteral("the preview %1 lies over %2x%3 px of the tile %4")
                           .arg(nameOf(preview))
                           .arg(covered.width())
                           .arg(covered.height())
                           .arg(nameOf(tile));
            }
        }
    }
}

// Nothing scrolls sideways: a page, a column or a row of chips that does not
// fit wraps or elides. A text field and a picture that pans (property
// "pansPicture") scroll on their own.
void findSidewaysBars(const QWidget* root, QStringList& out)
{
    for (const QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        if (!shownUnder(area, root) || isTypingArea(area) || area->property("pansPicture").toBool())
            continue;
        const QScrollBar* bar = area->horizontalScrollBar();
        if (bar->isVisibleTo(root) && bar->maximum() > 0) {
            out << QStringLiteral("%1 shows a bar to scroll %2 px sideways").arg(areaName(area)).arg(bar->maximum());
        }
    }
}

// A button that closes a window: an icon with "Close" for its tooltip or name.
bool closesItsWindow(const QAbstractButton* button)
{
    return button->text().isEmpty()
           && (button->toolTip().compare(QLatin1String("Close"), Qt::CaseInsensitive) == 0
               || button->accessibleName().compare(QLatin1String("Close"), Qt::CaseInsensitive) == 0);
}

// A dialog opened over another shows the one close button that answers: the
// dialog behind, which waits, shows none of its own beside it.
void findCloseButtonsBehind(const QWidget* root, QStringList& out)
{
    const QWidget* front = root->window();
    if (!front->isModal() && front->windowModality() == Qt::NonModal)
        return;
    const QRect frontArea = front->frameGeometry();
    for (const QWidget* behind = front->parentWidget() ? front->parentWidget()->window() : nullptr; behind;
         behind = behind->parentWidget() ? behind->parentWidget()->window() : nullptr) {
        if (!behind->isVisible() || !(behind->windowType() == Qt::Dialog || behind->windowType() == Qt::Sheet))
            continue;
        for (const QAbstractButton* button : behind->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || !closesItsWindow(button) || button->visibleRegion().isEmpty())
                continue;
            const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
            if (!frontArea.contains(place)) {
                out << QStringLiteral("the close button %1 of %2 shows beside the dialog in front, %3")
                           .arg(nameOf(button), nameOf(behind), nameOf(front));
            }
        }
    }
}

// One navigation entry is current: the one selected. A glowing entry reads as selected too.
void findSeveralCurrent(const QWidget* root, QStringList& out)
{
    QStringList current;
    for (const QWidget* entry : root->window()->findChildren<QWidget*>()) {
        if (!entry->property("navigationEntry").toBool() || !shownUnder(entry, root->window()))
            continue;
        if (entry->property("selected").toBool() || entry->graphicsEffect())
            current << nameOf(entry);
    }
    if (current.size() > 1)
        out << QStringLiteral("%1 navigation entries look current: %2")
                   .arg(current.size())
                   .arg(current.join(QStringLiteral(", ")));
}

// Events handled just now may have made widgets or shown a scroll bar whose
// layouts wait in the queue: measure what they settle on, as a user sees it.
void settleLayouts()
{
    QApplication::processEvents();
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// How far apart two colours read, as the ratio of their relative luminances
// (1 the same, 21 black on white).
double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A disabled button whose text stands out from its fill as a working
// button's does (4.5:1, the contrast asked of text meant to be read) reads
// as one that works: its fill and text must say it is off, not only its icon.
void findDisabledLookingEnabled(const QWidget* root, QStringList& out)
{
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (button->isEnabled() || button->text().isEmpty() || !shownUnder(button, root) || button->width() < 24
            || button->height() < 12 || button->visibleRegion().boundingRect() != button->rect())
            continue;
        const DrawnColours drawn = drawnColours(*button);
        const double contrast = contrastRatio(drawn.text, drawn.fill);
        if (contrast >= 4.5)
            out << QStringLiteral("%1 is disabled but drawn like a working button (text %2 on %3, %4:1)")
                       .arg(nameOf(button), drawn.text.name(), drawn.fill.name())
                       .arg(contrast, 0, 'f', 1);
    }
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
    findCoveredButtons(root, out);
    findWideContent(root, out);
    findNestedScrolling(root, out);
    findGridGaps(root, out);
    findPreviewsOverTiles(root, out);
    findSidewaysBars(root, out);
    findCloseButtonsBehind(root, out);
    findStuckSpinners(root, out);
    findSeveralCurrent(root, out);
    findDisabledLookingEnabled(root, out);
    findLargeWindows(root, screen, out);
    return out.join(QStringLiteral("\n")).toStdString();
}

QColor seenOver(const QColor& top, const QColor& below)
{
    const float a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

int colourDistance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

DrawnColours drawnColours(QWidget& button)
{
    // Drawn with its window, so what shows through a translucent part is there too.
    QWidget* window = button.window();
    const QImage shot = window->grab(QRect(button.mapTo(window, QPoint(0, 0)), button.size())).toImage();
    const QRect box = shot.rect();
    DrawnColours drawn;
    drawn.fill = shot.pixelColor(std::min(6, box.width() / 4), box.center().y());
    drawn.outline = shot.pixelColor(box.center().x(), 0);
    int farthest = -1;
    for (int y = 3; y < box.height() - 3; ++y) {
        for (int x = 8; x < box.width() - 8; ++x) {
            const QColor seen = shot.pixelColor(x, y);
            if (colourDistance(seen, drawn.fill) > farthest) {
                farthest = colourDistance(seen, drawn.fill);
                drawn.text = seen;
            }
        }
    }
    return drawn;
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

void saveScreenShotOfScreen(const QString& name)
{
    const QString folder = qEnvironmentVariable("TAVELO_SCREENSHOT_DIR");
    QScreen* screen = QGuiApplication::primaryScreen();
    if (folder.isEmpty() || !screen)
        return;
    QDir().mkpath(folder);
    QApplication::processEvents();
    screen->grabWindow(0).save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace tavelo::testing
