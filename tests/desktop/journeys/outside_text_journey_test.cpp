// Text that comes from outside the application (a frame's name the user
// typed, a folder's name on disk) shows as its own characters wherever it
// appears: a "<b>" in it is never read as markup, in labels and tooltips
// alike, also after a restart.

#include "journey_steps.h"

#include "tests/support/fake_ble_central.h"

#include <QApplication>
#include <QLabel>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>

namespace tavelo::testing {
namespace {

// Sixty characters, with the marks a label would take for markup.
const QString kFrameName = QStringLiteral("Kitchen <b>frame</b> & <i>den</i> <a href=\"#\">link</a> &amp;");
const QString kFolderName = QStringLiteral("Holiday <b>2024 &amp; <i>more"); // a file name holds no "/"

// What a label draws: its text as it stands, or the text of the markup it was read as.
QString rendered(const QLabel* label)
{
    const QString text = label->text();
    const Qt::TextFormat format = label->textFormat();
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text)))
        return QTextDocumentFragment::fromHtml(text).toPlainText();
    return text;
}

QList<QLabel*> shownLabels()
{
    QList<QLabel*> labels;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        if (auto* label = qobject_cast<QLabel*>(top))
            labels << label;
        for (QLabel* label : top->findChildren<QLabel*>())
            if (label->isVisible())
                labels << label;
    }
    return labels;
}

int labelsHolding(const QString& marker)
{
    return static_cast<int>(std::ranges::count_if(shownLabels(), [&](const QLabel* label) {
        return label->text().contains(marker);
    }));
}

// Every shown label holding `marker` draws its text literally; returns how
// many there are, so that a place that shows none fails too.
int expectLiteralLabels(const QString& place, const QString& marker)
{
    for (const QLabel* label : shownLabels()) {
        if (label->text().contains(marker))
            EXPECT_EQ(rendered(label), label->text())
                << place.toStdString() << ": label \"" << label->objectName().toStdString() << "\" reads markup";
    }
    return labelsHolding(marker);
}

QWidget* tooltipOwner(Journey& journey, const QString& marker)
{
    for (QWidget* widget : journey.window()->findChildren<QWidget*>())
        if (widget->isVisible() && widget->toolTip().contains(marker))
            return widget;
    return nullptr;
}

// The tooltip of a shown widget holding `marker` draws it literally.
void expectLiteralTooltip(Journey& journey, const QString& place, const QString& marker)
{
    QWidget* owner = tooltipOwner(journey, marker);
    ASSERT_TRUE(owner) << place.toStdString() << ": no tooltip holds the name";
    QToolTip::showText(owner->mapToGlobal(owner->rect().center()), owner->toolTip(), owner);
    const QLabel* tip = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->objectName() == QLatin1String("qtooltip_label"))
            tip = qobject_cast<QLabel*>(top);
    ASSERT_TRUE(tip) << place.toStdString() << ": the tooltip did not show";
    EXPECT_EQ(rendered(tip), owner->toolTip()) << place.toStdString() << ": the tooltip reads markup";
    QToolTip::hideText();
}

TEST(OutsideTextJourney, NamesWithMarkupShowTheirOwnCharactersOnEveryPlace)
{
    ASSERT_EQ(kFrameName.size(), 60);
    Journey journey;
    journey.bluetooth().supported = false;
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"chelsea.png"});
    const QString holiday = journey.photoFolder(kFolderName, {"coffee.png"});
    journey.start();

    // The wizard's check-in card names the frame while it waits for it.
    addFrameInWizard(journey, FrameMode::home, garden, Journey::kFrameWifiName, kFrameName);
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Waiting for ") + kFrameName); },
                                QStringLiteral("the check-in card with the frame's name")));
    EXPECT_GE(expectLiteralLabels(QStringLiteral("wizard"), kFrameName), 1);

    // The frame's page: its header and the sidebar's row.
    openTheNewFrame(journey);
    // A sidebar rebuilt as the frame's details arrive shows its new row a moment later.
    ASSERT_TRUE(journey.waitFor(
        [&] {
            return labelsHolding(QStringLiteral("Kitchen <")) >= 2 && tooltipOwner(journey, QStringLiteral("Kitchen <"));
        },
        QStringLiteral("the frame's header and its row in the sidebar")));
    EXPECT_GE(expectLiteralLabels(QStringLiteral("frame page"), QStringLiteral("Kitchen <")), 2);
    expectLiteralTooltip(journey, QStringLiteral("sidebar"), QStringLiteral("Kitchen <"));

    // A folder whose name on disk holds markup, on the Photos page.
    journey.click(QStringLiteral("Photos"), QStringLiteral("Sources, library & editing"));
    addFolderOnPhotosPage(journey, holiday);
    EXPECT_GE(expectLiteralLabels(QStringLiteral("Photos page"), QStringLiteral("Holiday <b>")), 1);

    journey.restart();
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("Kitchen <")); },
                                QStringLiteral("the sidebar after a restart")));
    EXPECT_GE(expectLiteralLabels(QStringLiteral("after a restart"), QStringLiteral("Kitchen <")), 1);
    journey.click(QStringLiteral("Photos"));
    ASSERT_TRUE(journey.waitForText(kFolderName));
    EXPECT_GE(expectLiteralLabels(QStringLiteral("Photos page after a restart"), QStringLiteral("Holiday <b>")), 1);
}

} // namespace
} // namespace tavelo::testing
