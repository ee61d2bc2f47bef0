/*
 * Builds two modal dialogs in code, one asking whether photos similar to others should be rejected
 * and one picking the frame an album goes to. Callers use the static ask() coroutines, which
 * create the dialog, suspend until it is closed and turn the outcome into a bool or an optional
 * frame id. The constructors do all the layout work from the data passed in, so later changes to
 * that data do not reach an open dialog. Buttons and frame entries end the dialog through accept()
 * or reject(), and for frames the chosen id has to be stored before that.
 */
#include "tavelo_desktop/screens/image_sources/remote_library_dialogs.h"

#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace tavelo {

namespace {

using theme::rgba;

// Turns the "similarity" value into text without a percent sign, which the badge adds. A missing
// value, or one that is neither number nor string, gives "?", so the badge then reads "?%".
QString similarityText(const Json& item)
{
    const Json* value = jsonFind(item, "similarity");
    if (!value)
        return QStringLiteral("?");
    // Integers must be tested before is_number(), which is true for them as well; otherwise they
    // would go through double and large ones would come out in exponent form.
    if (value->is_number_integer())
        return QString::number(value->get<long long>());
    if (value->is_number())
        return QString::number(value->get<double>());
    // QString::number keeps six significant digits for a double, so 97.456789 becomes "97.4568"
    // and 97.0 becomes "97". Strings are passed on exactly as received.
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    return QStringLiteral("?");
}

QWidget* titleRow(const QString& icon, QRgb colour, const QString& title, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(icon, QColor::fromRgba(colour), 22, row));
    QLabel* heading = styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), row);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    layout->addWidget(heading, 1);
    return row;
}

QPushButton* flatButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // Push buttons inside a QDialog are auto-default, so a focused one would take over the Enter
    // key. Turning that off leaves Enter to the dialog's explicit default button, if it has one.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 6px 12px; border: none; }"
                                         "QPushButton:hover { background: %2; border-radius: 6px; }")
                              .arg(rgba(theme::kText, 0.8), rgba(theme::kText, 0.08)));
    return button;
}

} // namespace

// --- similar photos ----------------------------------------------------------------

SimilarImagesDialog::SimilarImagesDialog(const Json& similar, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("similarImagesDialog"));
    setWindowTitle(QStringLiteral("Similar Images Found"));
    setModal(true);
    setFixedWidth(kWidth);
    // The id selector limits the background to the dialog itself; a bare property would also apply
    // to the child widgets. It matches only while the object name above stays the same.
    setStyleSheet(QStringLiteral("#similarImagesDialog { background: %1; }").arg(rgba(theme::kPanelSurface, 1.0)));
    // Anything but an array counts as zero, which also keeps the loop below from indexing into it.
    // This is the full number of photos, not the number of rows shown.
    const int count = similar.is_array() ? static_cast<int>(similar.size()) : 0;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    layout->addWidget(
        titleRow(QStringLiteral("find_replace"), theme::kOrange, QStringLiteral("Similar Images Found"), this));
    QLabel* question = styledLabel(remote_library::similarImagesQuestion(count), theme::TextRole::BodyMedium,
                                   QColor(255, 255, 255, 200), this);
    question->setObjectName(QStringLiteral("similarQuestion"));
    layout->addWidget(question);

    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("similarList"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    for (int i = 0; i < count && i < remote_library::kSimilarListed; ++i) {
        const Json& item = similar[static_cast<size_t>(i)];
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("similarRow"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 2, 0, 2);
        rowLayout->setSpacing(8);
        QLabel* badge = styledLabel(similarityText(item) + QLatin1Char('%'), theme::TextRole::LabelSmall,
                                    QColor::fromRgba(theme::kOrange), row, false);
        badge->setObjectName(QStringLiteral("similarity"));
        // setStyleSheet replaces the whole sheet, so the label's present one is put in front to
        // keep its text styling.
        badge->setStyleSheet(
            badge->styleSheet()
            + QStringLiteral("background: %1; border-radius: 4px; padding: 2px 6px;").arg(rgba(theme::kOrange, 0.18)));
        rowLayout->addWidget(badge);
        // An entry that is not an object has no file name to look up; it ends up as "Unknown",
        // just like an empty name.
        const QString name = item.is_object() ? jsonQString(item, "filename") : QString();
        auto* file = new ElidedLabel(name.isEmpty() ? QStringLiteral("Unknown") : name, row);
        file->setObjectName(QStringLiteral("similarName"));
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = QColor(255, 255, 255, 190);
        style.applyTo(file);
        rowLayout->addWidget(file, 1);
        rows->addWidget(row);
    }
    // Takes up spare height so that a few rows stay together at the top instead of spreading out.
    rows->addStretch(1);
    QScrollArea* scroll = verticalScroll(list, this);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setMaximumHeight(kListMaxHeight);
    // The size hint is meaningful only now that the rows are in place. Short lists get their full
    // height and long ones stop at the cap and scroll: with a cap of 200, a hint of 90 gives 90
    // and a hint of 500 gives 200.
    scroll->setMinimumHeight(std::min(kListMaxHeight, list->sizeHint().height()));
    layout->addWidget(scroll);
    // Accounts for the photos left out of the rows: with a listing limit of 5 and 8 photos, this
    // says "+3 more".
    if (count > remote_library::kSimilarListed) {
        QLabel* more = styledLabel(QStringLiteral("+%1 more").arg(count - remote_library::kSimilarListed),
                                   theme::TextRole::BodySmall, QColor(255, 255, 255, 140), this);
        more->setObjectName(QStringLiteral("similarMore"));
        layout->addWidget(more);
    }

    _keep = flatButton(QStringLiteral("Keep Them"), this);
    _keep->setObjectName(QStringLiteral("keepThem"));
    // Names the full count, because the answer covers the unlisted photos too.
    _rejectAll = new QPushButton(QStringLiteral("Reject All %1").arg(count), this);
    _rejectAll->setObjectName(QStringLiteral("rejectAll"));
    _rejectAll->setIcon(theme::icon(QStringLiteral("delete_sweep"), QColor::fromRgba(theme::kOnAccent)));
    _rejectAll->setCursor(Qt::PointingHandCursor);
    _rejectAll->setStyleSheet(filledButtonStyle(theme::kRed, QStringLiteral("6px 14px"), 6, true));
    _rejectAll->setDefault(true);
    // The dialog's result runs opposite to the button wording: keeping the photos is
    // QDialog::reject, while "Reject All" is QDialog::accept. Escape also ends in reject(), so
    // dismissing the dialog keeps the photos.
    connect(_keep, &QPushButton::clicked, this, &QDialog::reject);
    connect(_rejectAll, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_keep);
    buttons->addWidget(_rejectAll);
    layout->addLayout(buttons);
    // Together with setDefault this makes Enter, and Space as well, trigger "Reject All" as soon
    // as the dialog opens.
    _rejectAll->setFocus();
}

// Answers true only for "Reject All"; every other result code means keep. The JSON is taken by
// value so the coroutine owns its copy and does not depend on the caller's object across the
// suspension.
QCoro::Task<bool> SimilarImagesDialog::ask(QWidget* parent, Json similar)
{
    QCoro::Task<int> answering = openAndWait(new SimilarImagesDialog(similar, parent));
    const int code = co_await std::move(answering);
    co_return code == QDialog::Accepted;
}

// --- frame choice --------------------------------------------------------------------

FrameChoiceDialog::FrameChoiceDialog(const QString& albumName, const QList<FrameConfig>& frames, QWidget* parent)
    : QDialog(parent)
{
    const QString title = QStringLiteral("Add \"%1\" to Frame").arg(albumName);
    setObjectName(QStringLiteral("frameChoiceDialog"));
    setWindowTitle(title);
    setModal(true);
    setFixedWidth(380);
    setStyleSheet(QStringLiteral("#frameChoiceDialog { background: %1; }").arg(rgba(theme::kPanelSurface, 1.0)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(10);
    layout->addWidget(titleRow(QStringLiteral("library_add"), theme::kAccent, title, this));

    // One tappable entry per frame, in the order given. An empty list leaves just the title and
    // Cancel.
    for (const FrameConfig& frame : frames) {
        auto* entry = new TappableFrame(this);
        entry->setObjectName(QStringLiteral("frameEntry"));
        // Exposes the id on the widget; the tap handler below does not read it but uses its own
        // captured copy.
        entry->setProperty("frameId", frame.id);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setStyleSheet(QStringLiteral("#frameEntry { background: %1; border-radius: 8px; }"
                                            "#frameEntry:hover { background: %2; }")
                                 .arg(rgba(theme::kTileFill, 1.0), rgba(theme::kAccent, 0.12)));
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(12);
        // The match is exact and case-sensitive, so an empty or unfamiliar orientation gets the
        // portrait icon.
        const bool landscape = frame.orientation == QStringLiteral("landscape");
        row->addWidget(iconLabel(landscape ? QStringLiteral("crop_landscape") : QStringLiteral("crop_portrait"),
                                 QColor::fromRgba(theme::kAccent), 22, entry));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        // A frame without a name shows its id here and again on the line below, so a nameless
        // frame "den" reads "den" twice.
        QLabel* name = styledLabel(frame.name.isEmpty() ? frame.id : frame.name, theme::TextRole::TitleSmall,
                                   QColor::fromRgba(theme::kText), entry, false);
        name->setObjectName(QStringLiteral("frameName"));
        QLabel* id = styledLabel(frame.id, theme::TextRole::BodySmall, QColor(255, 255, 255, 140), entry, false);
        texts->addWidget(name);
        texts->addWidget(id);
        row->addLayout(texts, 1);
        // Taps arrive after the constructor has returned, when the loop's reference may no longer
        // be valid, so the handler captures its own copy of the id.
        const QString frameId = frame.id;
        entry->onTap = [this, frameId] { choose(frameId); };
        layout->addWidget(entry);
    }
    auto* cancel = flatButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

// Stores the id before accept(), since accept() emits its signals synchronously and whoever waits
// on them may read the choice straight away.
void FrameChoiceDialog::choose(const QString& frameId)
{
    _chosen = frameId;
    accept();
}

QCoro::Task<std::optional<QString>> FrameChoiceDialog::ask(QWidget* parent, QString albumName,
                                                           QList<FrameConfig> frames)
{
    auto* dialog = new FrameChoiceDialog(albumName, frames, parent);
    // The choice is passed as a function because no frame has been tapped yet at this point;
    // reading chosen() here would always give the initial value. The lambda holds a plain pointer,
    // so it must run while the dialog still exists.
    QCoro::Task<std::optional<QString>> choosing = choiceOf(dialog, [dialog] { return dialog->chosen(); });
    co_return co_await std::move(choosing);
}

} // namespace tavelo
