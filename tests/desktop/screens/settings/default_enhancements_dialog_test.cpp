/*
 * Drives the dialog for default image enhancements by moving sliders and clicking buttons found by
 * object name, then checks what it shows, holds and stores. The fixture chains a preferences store
 * that can refuse writes, the service that loads from it, and the content built over that service.
 * Edits stay in the content until a save passes them on. Reset is judged against the built-in
 * values, Save against the record last loaded or stored. The store is filled first, then the
 * service initialized, then the content built.
 */
#include "tavelo_desktop/screens/settings/default_enhancements_dialog.h"

#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tests/support/refusing_preferences.h"
#include "tests/support/run_task.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// The content works on `service` by reference, so it must be gone before the fixture ends; as a
// local of the test body it is. `prefs` is declared first and therefore outlives the service.
class DefaultEnhancementsDialogTest : public ::testing::Test
{
protected:
    // The dialog over the defaults stored as `stored` (none: nothing stored).
    std::unique_ptr<DefaultEnhancementsContent> open(const char* stored = nullptr)
    {
        if (stored)
            prefs.store.setValue(DefaultEnhancementsService::preferenceKey, QString::fromLatin1(stored));
        runTask(service.initialize());
        auto content = std::make_unique<DefaultEnhancementsContent>(service);
        content->resize(520, 600);
        content->show();
        return content;
    }

    // The object name of a slider is the bare key; its label and its cross add a suffix, as in
    // "saturationValue" and "saturationClear".
    static QSlider* slider(QWidget& w, const char* key) { return w.findChild<QSlider*>(QString::fromLatin1(key)); }
    static QString valueText(QWidget& w, const char* key)
    {
        return w.findChild<QLabel*>(QString::fromLatin1(key) + QStringLiteral("Value"))->text();
    }
    static bool crossShown(QWidget& w, const char* key)
    {
        // isHidden() reads the widget's own flag, so the answer does not depend on the window
        // being exposed on screen.
        return !w.findChild<QToolButton*>(QString::fromLatin1(key) + QStringLiteral("Clear"))->isHidden();
    }
    static bool shown(QWidget& w, const char* name)
    {
        return !w.findChild<QPushButton*>(QString::fromLatin1(name))->isHidden();
    }

    testing::ScopedRefusingPreferences prefs;
    DefaultEnhancementsService service;
};

TEST_F(DefaultEnhancementsDialogTest, TheTwelveSlidersWithTheirRanges)
{
    QStringList keys;
    int count = 0;
    for (const DefaultsSection& section : defaultsSections()) {
        for (const DefaultsSlider& s : section.sliders) {
            keys << QString::fromLatin1(s.key);
            ++count;
            // `field` is a pointer to member, applied here to a default-constructed record to get
            // that slider's built-in value.
            const double builtIn = DefaultEnhancements{}.*s.field;
            EXPECT_LE(s.minimum, builtIn) << s.key;
            EXPECT_GE(s.maximum, builtIn) << s.key;
        }
    }
    EXPECT_EQ(count, 12);
    // The keys are joined in section order, so moving a slider to another place breaks this line
    // even when the count stays 12.
    EXPECT_EQ(keys.join(QLatin1Char(',')), QStringLiteral("saturation,vibrance,warmth,brightness,contrast,highlights,"
                                                          "shadows,brilliance,gamma,sharpness,clarity,denoise"));
    auto content = open();
    EXPECT_EQ(valueText(*content, "saturation"), QStringLiteral("1.10"));
    EXPECT_EQ(valueText(*content, "sharpness"), QStringLiteral("0.05"));
}

TEST_F(DefaultEnhancementsDialogTest, SaveAndResetFollowTheEdits)
{
    auto content = open();
    EXPECT_FALSE(shown(*content, "reset")) << "built-in values: nothing to reset";
    EXPECT_FALSE(shown(*content, "save")) << "nothing changed: nothing to save";
    EXPECT_FALSE(crossShown(*content, "saturation"));

    QSlider* saturation = slider(*content, "saturation");
    const int start = saturation->value();
    // One page step from 1.1 lands on a reading of 1.26. triggerAction moves the slider through
    // its own change handling, as a key press would.
    saturation->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_TRUE(shown(*content, "save"));
    EXPECT_TRUE(shown(*content, "reset"));
    EXPECT_TRUE(crossShown(*content, "saturation"));
    EXPECT_EQ(valueText(*content, "saturation"), QStringLiteral("1.26"));

    // Back to the position of 1.1, which reads 1.1008: within 0.001 of the
    // default, so no highlight or cross, but not the record loaded: Save stays.
    saturation->setValue(start);
    EXPECT_NEAR(content->values().saturation, 1.1, 0.001);
    EXPECT_NE(content->values().saturation, 1.1);
    EXPECT_FALSE(crossShown(*content, "saturation"));
    EXPECT_TRUE(shown(*content, "save"));

    // The cross puts the exact default back; nothing differs any more.
    saturation->triggerAction(QAbstractSlider::SliderPageStepAdd);
    // The page step before this click brings the cross back, which is hidden while the value lies
    // within 0.001 of the default.
    content->findChild<QToolButton*>(QStringLiteral("saturationClear"))->click();
    EXPECT_EQ(content->values().saturation, 1.1);
    EXPECT_FALSE(shown(*content, "save"));
    EXPECT_FALSE(shown(*content, "reset"));
}

TEST_F(DefaultEnhancementsDialogTest, ResetIsShownForStoredValuesAndCloseKeepsThem)
{
    // The record holds two keys. Gamma at 1.0 gets a cross, so it counts as changed from its
    // built-in value, as saturation 1.4 does from 1.1.
    const char* stored = R"({"saturation":1.4,"gamma":1.0})";
    auto content = open(stored);
    EXPECT_TRUE(shown(*content, "reset"));
    // 1.4 differs from the built-in 1.1 but equals what was loaded, so Reset has work and Save has
    // none.
    EXPECT_FALSE(shown(*content, "save"));
    EXPECT_TRUE(crossShown(*content, "gamma"));

    content->findChild<QPushButton*>(QStringLiteral("reset"))->click();
    EXPECT_EQ(content->values(), DefaultEnhancements{});
    EXPECT_FALSE(shown(*content, "reset"));
    EXPECT_TRUE(shown(*content, "save")) << "differs from what was loaded";

    // A spy records what is emitted after it is made, so it must precede the click.
    QSignalSpy closing(content.get(), &DefaultEnhancementsContent::closeRequested);
    content->findChild<QPushButton*>(QStringLiteral("close"))->click();
    EXPECT_EQ(closing.size(), 1);
    // The reset touched the content alone: the stored text is unchanged and the service still
    // holds 1.4.
    EXPECT_EQ(prefs.store.getString(DefaultEnhancementsService::preferenceKey), QString::fromLatin1(stored));
    EXPECT_EQ(service.current().saturation, 1.4);
}

TEST_F(DefaultEnhancementsDialogTest, AValueBeyondItsSliderIsShownAndKeptAsStored)
{
    auto content = open(R"({"saturation":2.5})");
    QSlider* saturation = slider(*content, "saturation");
    EXPECT_EQ(saturation->value(), saturation->maximum()) << "the slider stops at its end";
    EXPECT_EQ(valueText(*content, "saturation"), QStringLiteral("2.50"));
    EXPECT_TRUE(crossShown(*content, "saturation"));

    // A second value is edited so that the record written carries a change beside the untouched
    // 2.5; one step down gives denoise 0.79.
    slider(*content, "denoise")->triggerAction(QAbstractSlider::SliderSingleStepSub);
    runTask(content->save());
    const std::optional<Json> saved =
        parseJson(prefs.store.getString(DefaultEnhancementsService::preferenceKey).toUtf8());
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["saturation"].get<double>(), 2.5) << "showing the value never clamps it";
    EXPECT_NEAR((*saved)["denoise"].get<double>(), 0.79, 1e-9);
}

TEST_F(DefaultEnhancementsDialogTest, SaveStoresTheTwelveKeysAndSaysSoOnce)
{
    auto content = open();
    WindowNoticeHost* notices = WindowNoticeHost::of(content.get());
    QSignalSpy noticed(notices, &WindowNoticeHost::shown);
    slider(*content, "warmth")->triggerAction(QAbstractSlider::SliderPageStepAdd);
    // The click hands back no task to run, so the test spins the event loop until isSaving() turns
    // false.
    content->findChild<QPushButton*>(QStringLiteral("save"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->isSaving(); }, 30000));

    const std::optional<Json> saved =
        parseJson(prefs.store.getString(DefaultEnhancementsService::preferenceKey).toUtf8());
    ASSERT_TRUE(saved && saved->is_object());
    EXPECT_EQ(saved->size(), 12u);
    EXPECT_NEAR((*saved)["warmth"].get<double>(), 0.1, 1e-9);
    EXPECT_EQ(service.current(), content->values());
    EXPECT_FALSE(shown(*content, "save"));
    ASSERT_EQ(noticed.size(), 1);
    EXPECT_EQ(noticed.front().front().toString(),
              QStringLiteral("Defaults saved — new images will use these settings"));
    EXPECT_EQ(notices->current()->kind, Notice::Kind::success);
}

TEST_F(DefaultEnhancementsDialogTest, ARefusedSaveIsShownAndLeavesSaveToTryAgain)
{
    auto content = open();
    // Set after open(), so loading is unaffected and the refusal meets the save.
    prefs.store.refuse = true;
    slider(*content, "contrast")->triggerAction(QAbstractSlider::SliderPageStepAdd);
    const DefaultEnhancements edited = content->values();
    runTask(content->save());

    EXPECT_FALSE(content->isSaving());
    // The service already holds the edited values here, so Save cannot be judged from
    // service.current(); it stays until a write succeeds.
    EXPECT_TRUE(shown(*content, "save"));
    EXPECT_TRUE(content->findChild<QPushButton*>(QStringLiteral("save"))->isEnabled());
    const WindowNoticeHost* notices = WindowNoticeHost::find(content.get());
    ASSERT_NE(notices, nullptr);
    EXPECT_TRUE(notices->text().startsWith(QStringLiteral("Defaults could not be saved: ")))
        << notices->text().toStdString();
    EXPECT_EQ(notices->current()->kind, Notice::Kind::failure);
    EXPECT_EQ(service.current(), edited) << "the values are current in memory all the same";
    EXPECT_FALSE(prefs.store.contains(DefaultEnhancementsService::preferenceKey));

    // No new edit is made: the retry sends the same values, and this time Save goes away.
    prefs.store.refuse = false;
    runTask(content->save());
    EXPECT_FALSE(shown(*content, "save"));
}

TEST_F(DefaultEnhancementsDialogTest, TheDialogIsModalAndItsCloseDropsEdits)
{
    runTask(service.initialize());
    QWidget window;
    window.show();
    QDialog* dialog = showDefaultEnhancementsDialog(&window, service);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->size(), QSize(520, 600));
    // Turns null when the dialog is destroyed, which a plain pointer could not show.
    QPointer<QDialog> guard(dialog);
    auto* content = dialog->findChild<DefaultEnhancementsContent*>();
    ASSERT_NE(content, nullptr);
    slider(*content, "gamma")->triggerAction(QAbstractSlider::SliderPageStepAdd);
    content->findChild<QPushButton*>(QStringLiteral("close"))->click();
    // A deleteLater() is carried out by the event loop, which is not running here, so pending
    // deletions are delivered by hand while `window` still lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(guard) << "closed and gone";
    EXPECT_EQ(service.current(), DefaultEnhancements{});
}

} // namespace
} // namespace tavelo
