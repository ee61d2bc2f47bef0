// What the look check tells of a screen, on small fixtures: a preview lying
// over the tiles beside the one it shows, a bar to scroll sideways, and the
// close button of a dialog still showing beside the dialog opened over it.
// Each case has its finished form, which the check passes.

#include "tavelo_desktop/widgets/flow_layout.h"
#include "tests/support/widget_look.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tavelo {
namespace {

using testing::lookProblems;

bool mentions(const std::string& problems, const char* part) { return problems.find(part) != std::string::npos; }

// A row of four 100-px tiles and a 150-px preview of the second, at `previewAt`.
std::unique_ptr<QWidget> tilesWithPreview(QPoint previewAt)
{
    auto window = std::make_unique<QWidget>();
    window->resize(700, 300);
    for (int i = 0; i < 4; ++i) {
        auto* tile = new QWidget(window.get());
        tile->setObjectName(QStringLiteral("tile%1").arg(i));
        tile->setProperty("tile", true);
        tile->setGeometry(10 + i * 110, 10, 100, 100);
    }
    auto* preview = new QWidget(window.get());
    preview->setObjectName(QStringLiteral("preview"));
    preview->setProperty("hoverPreview", true);
    preview->setAttribute(Qt::WA_TransparentForMouseEvents);
    preview->setGeometry(QRect(previewAt, QSize(150, 150)));
    preview->setContentsMargins(6, 6, 6, 6); // room for a shadow, not the picture
    window->show();
    QApplication::processEvents();
    return window;
}

TEST(WidgetLook, APreviewOverNeighbouringTilesIsFoundAndOneBesideThemIsNot)
{
    struct Case {
        const char* name;
        QPoint at;
        bool found;
    };
    const Case cases[] = {
        {"over the row's first tiles", QPoint(0, 0), true},
        {"over a tile's corner", QPoint(100, 100), true},
        {"beside the row", QPoint(460, 0), false},
        {"below the row, its shadow's room touching it", QPoint(0, 106), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = tilesWithPreview(c.at);
        const std::string problems = lookProblems(window.get());
        EXPECT_EQ(mentions(problems, "lies over"), c.found) << problems;
    }
    // A preview that is not shown lies over nothing.
    auto window = tilesWithPreview(QPoint(0, 0));
    window->findChild<QWidget*>(QStringLiteral("preview"))->hide();
    EXPECT_EQ(lookProblems(window.get()), "");
}

// A header of chips 120 px wide in all, of six chips: in a row that scrolls sideways, or wrapping.
std::unique_ptr<QWidget> chipsHeader(bool wrapping)
{
    auto window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    auto* chips = new QWidget;
    QLayout* row = wrapping ? static_cast<QLayout*>(new FlowLayout(chips, 6)) : new QHBoxLayout(chips);
    for (int i = 0; i < 6; ++i)
        row->addWidget(new QPushButton(QStringLiteral("Source number %1 (12)").arg(i), chips));
    if (wrapping) {
        column->addWidget(chips);
    } else {
        auto* strip = new QScrollArea;
        strip->setWidgetResizable(true);
        strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        strip->setWidget(chips);
        strip->setFixedHeight(60);
        column->addWidget(strip);
    }
    auto* notes = new QPlainTextEdit(window.get());
    notes->setLineWrapMode(QPlainTextEdit::NoWrap);
    notes->setPlainText(QString(300, QLatin1Char('x'))); // a text field scrolls its own long line
    column->addWidget(notes);
    window->resize(testing::kNarrowestWindow.width() / 3, 300);
    window->show();
    QApplication::processEvents();
    return window;
}

TEST(WidgetLook, ABarToScrollSidewaysIsFoundAndChipsThatWrapAreNot)
{
    auto scrolling = chipsHeader(false);
    const std::string problems = lookProblems(scrolling.get(), testing::kNarrowestWindow);
    EXPECT_TRUE(mentions(problems, "shows a bar to scroll")) << problems;
    EXPECT_FALSE(mentions(problems, "QPlainTextEdit")) << problems;

    auto wrapping = chipsHeader(true);
    EXPECT_EQ(lookProblems(wrapping.get(), testing::kNarrowestWindow), "");
}

// A dialog with a close button in its header, and a dialog opened over it.
struct NestedDialogs {
    QWidget window;
    QDialog* behind = nullptr;
    QToolButton* close = nullptr;
    QDialog* front = nullptr;

    explicit NestedDialogs(QSize frontSize)
    {
        window.resize(1000, 700);
        window.show();
        behind = new QDialog(&window);
        behind->setWindowModality(Qt::WindowModal);
        behind->setGeometry(200, 80, 600, 560);
        auto* header = new QHBoxLayout;
        header->addWidget(new QLabel(QStringLiteral("Smart Import"), behind), 1);
        close = new QToolButton(behind);
        close->setToolTip(QStringLiteral("Close"));
        header->addWidget(close);
        auto* layout = new QVBoxLayout(behind);
        layout->addLayout(header);
        layout->addStretch(1);
        behind->show();
        front = new QDialog(behind);
        front->setWindowModality(Qt::WindowModal);
        auto* frontLayout = new QVBoxLayout(front);
        frontLayout->addWidget(new QLabel(QStringLiteral("Select Folder to Import"), front));
        front->setFixedSize(frontSize);
        front->move(behind->geometry().center() - QPoint(frontSize.width() / 2, frontSize.height() / 2));
        front->show();
        QApplication::processEvents();
    }
};

TEST(WidgetLook, AClosingButtonBesideTheDialogOpenedOverItsWindowIsFound)
{
    {
        NestedDialogs dialogs(QSize(500, 550));
        const std::string problems = lookProblems(dialogs.front);
        EXPECT_TRUE(mentions(problems, "shows beside the dialog in front")) << problems;
        dialogs.close->hide();
        EXPECT_EQ(lookProblems(dialogs.front), "") << "only the front dialog's close button shows";
    }
    {
        // A dialog that covers the one behind hides its close button.
        NestedDialogs dialogs(QSize(640, 600));
        EXPECT_EQ(lookProblems(dialogs.front), "");
    }
}

} // namespace
} // namespace tavelo
