// Asking a dialog and waiting for its answer: whatever ends the dialog, the
// answer reaches the asker, which goes on from the event loop once the
// dialog is gone, never inside the dialog's own closing.

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {
namespace {

// A dialog with a field, "Use" (accepts) and "Cancel" (rejects), over a page in a window.
struct Asking {
    // The dialog will be a child of `page`, and `page` a child of `window`, so Qt's parent
    // ownership takes the dialog down when either of them is deleted. The "parent deleted" and
    // "window deleted" ways rest on this chain.
    Asking()
    {
        window = new QWidget;
        window->resize(800, 600);
        page = new QWidget(window);
        page->resize(800, 600);
        window->show();
        QApplication::setActiveWindow(window);
    }
    // A test may have deleted the window itself. The `QPointer` is null by then, and deleting null
    // does nothing, so there is no double delete.
    ~Asking() { delete window.data(); }

    // Builds the dialog without showing it; the code under test opens it. `field`, `use` and
    // `cancel` are plain pointers to children of the latest dialog. They dangle once that dialog
    // is deleted, so read them only while it exists.
    QDialog* dialog(std::function<void(QDialog*)> onShown = {})
    {
        struct Question : QDialog {
            using QDialog::QDialog;
            std::function<void(QDialog*)> onShown;
            void showEvent(QShowEvent* event) override
            {
                // The base handler finishes first, because `onShown` may end the dialog from
                // inside this very event.
                QDialog::showEvent(event);
                if (onShown)
                    onShown(this);
            }
        };
        auto* question = new Question(page);
        question->onShown = std::move(onShown);
        auto* layout = new QVBoxLayout(question);
        field = new QLineEdit(QStringLiteral("blue"), question);
        use = new QPushButton(QStringLiteral("Use"), question);
        cancel = new QPushButton(QStringLiteral("Cancel"), question);
        // Return typed in the line edit reaches the dialog, which clicks its default button. The
        // "Enter" way needs this to count as accepting.
        use->setDefault(true);
        QObject::connect(use, &QPushButton::clicked, question, &QDialog::accept);
        QObject::connect(cancel, &QPushButton::clicked, question, &QDialog::reject);
        layout->addWidget(field);
        layout->addWidget(use);
        layout->addWidget(cancel);
        return question;
    }

    // Tests delete these two widgets directly, so they are held by pointers that clear themselves
    // when the widget is destroyed.
    QPointer<QWidget> window;
    QPointer<QWidget> page;
    QLineEdit* field = nullptr;
    QPushButton* use = nullptr;
    QPushButton* cancel = nullptr;
};

// Held through a `shared_ptr` by both the test and the coroutine, so whichever of them ends last
// still has something valid to read or write.
struct Outcome {
    bool answered = false;
    std::optional<QString> choice;
    bool dialogGone = false;
};

// The parameters are plain values, which a coroutine copies into its own frame. They therefore
// stay usable after the calling expression has ended. `field` is still only a pointer and is read
// solely by the callback given to `choiceOf`.
QCoro::Task<> askForChoice(QDialog* dialog, QLineEdit* field, std::shared_ptr<Outcome> outcome)
{
    // Taken before the wait. Afterwards `dialog` may point to freed memory, and this pointer is
    // the only way to tell whether it was destroyed.
    QPointer<QDialog> asked(dialog);
    // The callback reads the field's text, so it has to run while the dialog still exists. For an
    // accepted dialog the test expects both "blue" and a dialog already gone, which holds only if
    // the text was read before the deletion.
    QCoro::Task<std::optional<QString>> choosing =
        choiceOf(dialog, [field]() -> std::optional<QString> { return field->text(); });
    outcome->choice = co_await std::move(choosing);
    outcome->dialogGone = asked.isNull();
    // Set last, so `answered` being true means that the other two fields are already filled in.
    outcome->answered = true;
}

// One way to end the dialog and the answer it must give: the field's text if accepted, `nullopt`
// for anything else.
struct ClosingWay {
    const char* name;
    std::function<void(Asking&, QDialog*)> close;
    std::optional<QString> choice;
};

TEST(DialogAnswer, EveryWayOfClosingAnswersTheAskerOnceTheDialogIsGone)
{
    // Only the first two ways accept and give "blue". The other seven, from a plain Cancel to
    // deleting the whole window, must all come out as `nullopt` rather than as an error or an
    // endless wait.
    const QList<ClosingWay> ways{
        {"accepted", [](Asking& a, QDialog*) { QTest::mouseClick(a.use, Qt::LeftButton); }, QStringLiteral("blue")},
        {"Enter", [](Asking& a, QDialog*) { QTest::keyClick(a.field, Qt::Key_Return); }, QStringLiteral("blue")},
        {"Cancel", [](Asking& a, QDialog*) { QTest::mouseClick(a.cancel, Qt::LeftButton); }, std::nullopt},
        {"Escape", [](Asking& a, QDialog*) { QTest::keyClick(a.field, Qt::Key_Escape); }, std::nullopt},
        {"its close button", [](Asking&, QDialog* dialog) { dialog->close(); }, std::nullopt},
        {"its parent hidden", [](Asking& a, QDialog*) { a.page->hide(); }, std::nullopt},
        {"its parent deleted", [](Asking& a, QDialog*) { delete a.page.data(); }, std::nullopt},
        {"the window closed", [](Asking& a, QDialog*) { a.window->close(); }, std::nullopt},
        {"the window deleted", [](Asking& a, QDialog*) { delete a.window.data(); }, std::nullopt},
    };
    for (const ClosingWay& way : ways) {
        SCOPED_TRACE(way.name);
        // Made anew for each way, since some of them destroy the page or the window.
        Asking asking;
        QDialog* dialog = asking.dialog();
        auto outcome = std::make_shared<Outcome>();
        // A `QCoro::Task` starts running when it is created, so this call goes as far as the first
        // wait and opens the dialog. That is why the next line can wait for exposure without a
        // `show()`.
        QCoro::Task<> asker = askForChoice(dialog, asking.field, outcome);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_TRUE(dialog->isModal()) << "window-modal over its page";

        way.close(asking, dialog);
        // Checked before the test runs the event loop for the asker. Had the closing call resumed
        // the coroutine directly, `answered` would already be true.
        EXPECT_FALSE(outcome->answered) << "not inside the dialog's own closing";
        // Waited for in a loop of its own, as a caller awaiting the asker does.
        ASSERT_NO_THROW(runTask(std::move(asker), 3000)) << "the asker is left waiting";
        EXPECT_EQ(outcome->choice, way.choice);
        EXPECT_TRUE(outcome->dialogGone);
    }
}

// `done(3)` is called from the show event, so the dialog has finished before the call that opens
// it returns. A waiter that began listening only after opening would miss the result. The code 3
// is neither `Accepted` (1) nor `Rejected` (0), so it shows that the number itself is passed on.
TEST(DialogAnswer, GivesTheCodeItWasDoneWithAlsoWhenDoneAsItOpens)
{
    Asking asking;
    int seenInDialog = -1;
    QString typed;
    QDialog* dialog = asking.dialog([](QDialog* shown) { shown->done(3); });
    QLineEdit* field = asking.field;
    std::optional<int> code;
    // The lambda captures nothing and gets everything as parameters. Its closure object dies at
    // the end of this statement while the coroutine is still suspended, so captures would dangle,
    // whereas parameters live in the coroutine's frame. The returned task is dropped, and the
    // result comes back through `code`.
    [](QDialog* dialog, std::function<void(int)> onDone, std::optional<int>* code) -> QCoro::Task<> {
        QCoro::Task<int> answering = openAndWait(dialog, std::move(onDone));
        *code = co_await std::move(answering);
    }(
                                                                                       dialog,
                                                                                       [&, field](int done) {
                                                                                           seenInDialog = done;
                                                                                           typed = field->text();
                                                                                       },
                                                                                       &code);
    EXPECT_FALSE(code) << "answered from the event loop, not inside open()";
    // An assertion that stops the test, because the next line reads the optional and must not do
    // so while it is empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return code.has_value(); }, 30000));
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(seenInDialog, 3);
    EXPECT_EQ(typed, QStringLiteral("blue")) << "read while the dialog still existed";
}

TEST(DialogAnswer, ASideSheetAnswersWhenItSlidesOutOrGoesWithItsWindow)
{
    for (const bool windowDeleted : {false, true}) {
        SCOPED_TRACE(windowDeleted ? "window deleted" : "dismissed");
        Asking asking;
        SideSheet::Options instant;
        // With no slide time, the test does not have to wait for an animation.
        instant.slideMs = 0;
        SideSheet* sheet = SideSheet::open(asking.page, new QWidget, instant);
        bool closed = false;
        // Without captures for the same reason as above: the coroutine outlives the lambda object,
        // and its parameters do not go with it.
        [](SideSheet* sheet, bool* closed) -> QCoro::Task<> {
            QCoro::Task<> closing = untilClosed(sheet);
            co_await std::move(closing);
            *closed = true;
        }(sheet, &closed);
        // After this branch `sheet` may be gone, so only the `closed` flag is looked at from here
        // on.
        if (windowDeleted)
            delete asking.window.data();
        else
            QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 30000));
    }
}

} // namespace
} // namespace tavelo
