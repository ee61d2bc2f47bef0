/*
 * Offers a list of image sources as tappable rows and returns the id of the one tapped. ask()
 * creates the dialog and awaits its end; the constructor builds the rows, and a tap runs choose(),
 * which stores the id and accepts. Cancel goes through reject() and leaves the stored choice
 * unset, so the caller gets an empty optional.
 */
#include "tavelo_desktop/screens/image_sources/upload_folder_dialog.h"

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavelo {

UploadFolderDialog::UploadFolderDialog(const QList<ImageSourceConfig>& sources, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("uploadFolderDialog"));
    setWindowTitle(QStringLiteral("Upload to Folder"));
    setStyleSheet(
        QStringLiteral("#uploadFolderDialog { background: %1; }").arg(theme::rgba(theme::kWindowBackground, 1.0)));
    setFixedWidth(kWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(iconLabel(QStringLiteral("cloud_upload"), QColor::fromRgba(theme::kAccent), 24, this));
    header->addWidget(styledLabel(QStringLiteral("Upload to Folder"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), this, false),
                      1);
    layout->addLayout(header);
    layout->addWidget(styledLabel(QStringLiteral("Select a folder on the remote server:"), theme::TextRole::BodyMedium,
                                  QColor(255, 255, 255, 180), this));

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 4, 0);
    rows->setSpacing(6);
    int index = 0;
    for (const ImageSourceConfig& source : sources) {
        // The running number gives each row its own object name, from folderRow0 upwards. The
        // style sheet below selects by that name, so the fill and the hover colour go to the frame
        // and not to the labels inside it.
        auto* row = new TappableFrame(list);
        row->setObjectName(QStringLiteral("folderRow%1").arg(index++));
        row->setProperty("sourceId", source.id);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(
            QStringLiteral("#%1 { background: %2; border-radius: 8px; } #%1:hover { background: %3; }")
                .arg(row->objectName(), theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kAccent, 0.15)));
        // The handler outlives this constructor, while the sources list is only a reference, so it
        // captures its own copy of the id.
        const QString id = source.id;
        row->onTap = [this, id] { choose(id); };
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 10, 12, 10);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(iconLabel(QStringLiteral("folder"), QColor::fromRgba(theme::kAccent), 22, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel* name =
            styledLabel(source.name, theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), row, false);
        name->setObjectName(QStringLiteral("folderName"));
        texts->addWidget(name);
        // A source the server gave no count shows none.
        if (source.imageCount) {
            QLabel* count = styledLabel(QStringLiteral("%1 images").arg(*source.imageCount), theme::TextRole::BodySmall,
                                        QColor(255, 255, 255, 130), row, false);
            count->setObjectName(QStringLiteral("folderCount"));
            texts->addWidget(count);
        }
        rowLayout->addLayout(texts, 1);
        rows->addWidget(row);
    }
    // Takes up spare height, so that a few rows stay together at the top.
    rows->addStretch(1);
    QScrollArea* scroll = verticalScroll(list, this);
    scroll->setMaximumHeight(360);
    // Read after the loop, because the size hint depends on the rows. Rows needing 200 px give a
    // minimum of 200 and show whole; rows needing 600 px stop at 360 and scroll.
    scroll->setMinimumHeight(std::min(360, list->sizeHint().height()));
    layout->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Otherwise QDialog would make this the default button, and Enter would cancel the dialog.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    layout->addLayout(actions);
}

void UploadFolderDialog::choose(const QString& sourceId)
{
    // Set before accept(), which closes the dialog and emits its signals: code that reacts to
    // those must already find the choice.
    _chosen = sourceId;
    accept();
}

// The list is taken by value, so the coroutine owns it. The lambda reads the choice from the
// dialog when the answer is wanted, not when it is opened.
QCoro::Task<std::optional<QString>> UploadFolderDialog::ask(QWidget* parent, QList<ImageSourceConfig> sources)
{
    auto* dialog = new UploadFolderDialog(sources, parent);
    QCoro::Task<std::optional<QString>> choosing = choiceOf(dialog, [dialog] { return dialog->chosen(); });
    co_return co_await std::move(choosing);
}

} // namespace tavelo
