/*
 * Builds the two modal pickers shown before a frame command and turns a click into the value that
 * command needs. Both follow one path: baseDialog makes the window, the picker fills it with
 * choices, a choice closes the dialog with its position plus one, and the coroutine resumes from
 * openAndWait with that number. Cancel rejects with 0, so a number outside the list becomes an
 * empty answer. The art picker draws its tiles from artStyles and uses the same table to turn the
 * number back into a style id.
 */
#include "tavelo_desktop/screens/frame_detail/frame_commands.h"

#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelo {

const QList<ArtStyle>& artStyles()
{
    // Built on the first call and kept until the program ends, so askArtStyle can hold a reference
    // to it while it is suspended. Position and id differ by one here: Random sits at position 0
    // with id -1, Fireworks at position 1 with id 0.
    static const QList<ArtStyle> styles{
        {-1, QStringLiteral("Random"), QStringLiteral("shuffle")},
        {0, QStringLiteral("Fireworks"), QStringLiteral("celebration")},
        {1, QStringLiteral("Starfield"), QStringLiteral("star")},
        {2, QStringLiteral("Flow Field"), QStringLiteral("waves")},
        {3, QStringLiteral("Ripples"), QStringLiteral("water_drop")},
        {4, QStringLiteral("Cherry Blossoms"), QStringLiteral("local_florist")},
        {5, QStringLiteral("Mondrian"), QStringLiteral("dashboard")},
        {6, QStringLiteral("Polka Dots"), QStringLiteral("blur_circular")},
        {7, QStringLiteral("Chevron"), QStringLiteral("keyboard_arrow_up")},
        {8, QStringLiteral("Tessellation"), QStringLiteral("pattern")},
        {9, QStringLiteral("Constellation"), QStringLiteral("wand_stars")},
        {10, QStringLiteral("Jellyfish"), QStringLiteral("bubble_chart")},
        {11, QStringLiteral("Neon Agate"), QStringLiteral("gradient")},
        {12, QStringLiteral("Circuit Board"), QStringLiteral("memory")},
        {13, QStringLiteral("Robot Faces"), QStringLiteral("smart_toy")},
        {14, QStringLiteral("Pixel Bots"), QStringLiteral("grid_view")},
    };
    return styles;
}

namespace {

QDialog* baseDialog(QWidget* parent, const QString& objectName, const QString& title, int width)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setFixedWidth(width);
    // The object name doubles as the style sheet selector, which keeps the background on the
    // dialog itself and off its child widgets. The name must therefore be usable after "#".
    dialog->setStyleSheet(
        QStringLiteral("#%1 { background: %2; }").arg(objectName, theme::rgba(theme::kPanelSurface, 1.0)));
    return dialog;
}

} // namespace

QCoro::Task<std::optional<QString>> askTestPattern(QWidget* parent)
{
    QDialog* dialog = baseDialog(parent, QStringLiteral("testDisplayDialog"), QStringLiteral("Test display"), 460);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    layout->addWidget(styledLabel(QStringLiteral("Test display"), theme::TextRole::TitleMedium,
                                  QColor::fromRgba(theme::kText), dialog));
    layout->addWidget(styledLabel(
        QStringLiteral("Fill the display with a solid color or color bar (no image pipeline). Use to check banding."),
        theme::TextRole::BodyMedium, QColor(255, 255, 255, 200), dialog));
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    const QStringList labels{QStringLiteral("Solid white"), QStringLiteral("Solid black"), QStringLiteral("Color bar")};
    for (int i = 0; i < labels.size(); ++i) {
        auto* choice = new QPushButton(labels[i], dialog);
        choice->setAutoDefault(false);
        // done(0) is what reject() gives, so the choices start at 1: "Solid white" closes with 1,
        // "Color bar" with 3.
        QObject::connect(choice, &QPushButton::clicked, dialog, [dialog, i] { dialog->done(i + 1); });
        buttons->addWidget(choice);
    }
    layout->addLayout(buttons);
    // Focus starts on Cancel and no button is an auto default, so a stray Enter does not pick a
    // pattern.
    cancel->setFocus();
    QCoro::Task<int> answering = openAndWait(dialog);
    const int result = co_await std::move(answering);
    static const QStringList colors{QStringLiteral("white"), QStringLiteral("black"), QStringLiteral("color_bar")};
    // Labels and colors are matched by position alone and must keep the same order. A result of 3
    // reads colors[2], "color_bar"; 0 from Cancel falls below the range and gives no answer.
    if (result < 1 || result > colors.size())
        co_return std::nullopt;
    co_return colors[result - 1];
}

QCoro::Task<std::optional<int>> askArtStyle(QWidget* parent)
{
    QDialog* dialog = baseDialog(parent, QStringLiteral("artStyleDialog"), QStringLiteral("Generate Art"), 440);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(iconLabel(QStringLiteral("wand_stars"), QColor::fromRgba(theme::kAccent), 22, dialog));
    titleRow->addWidget(styledLabel(QStringLiteral("Generate Art"), theme::TextRole::TitleMedium,
                                    QColor::fromRgba(theme::kText), dialog),
                        1);
    layout->addLayout(titleRow);
    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    const QList<ArtStyle>& styles = artStyles();
    for (int i = 0; i < styles.size(); ++i) {
        const ArtStyle& style = styles[i];
        auto* tile = new TappableFrame(dialog);
        tile->setObjectName(QStringLiteral("artStyleTile"));
        // The id is only attached to the tile as a property; the tap handler below answers by
        // position.
        tile->setProperty("styleId", style.id);
        tile->setCursor(Qt::PointingHandCursor);
        tile->setToolTip(style.name);
        tile->setStyleSheet(QStringLiteral("#artStyleTile { background: %1; border: 1px solid %2; border-radius: 8px; }"
                                           "#artStyleTile:hover { border-color: %3; }")
                                .arg(theme::rgba(theme::kTileFill, 1.0), theme::rgba(theme::kText, 0.08),
                                     theme::rgba(theme::kAccent, 0.6)));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(10, 8, 10, 8);
        row->setSpacing(8);
        row->addWidget(iconLabel(style.icon, QColor::fromRgba(theme::kAccent), 18, tile));
        QLabel* name =
            styledLabel(style.name, theme::TextRole::LabelLarge, QColor::fromRgba(theme::kText), tile, false);
        // The label is cut to 140 pixels with an ellipsis so that long names keep the two columns
        // even; the tooltip still holds the full name.
        name->setText(name->fontMetrics().elidedText(style.name, Qt::ElideRight, 140));
        row->addWidget(name, 1);
        // A tile answers with its position: done(0) is the rejection.
        tile->onTap = [dialog, i] { dialog->done(i + 1); };
        // Two tiles to a row, filled left to right: position 5 lands in row 2, column 1.
        grid->addWidget(tile, i / 2, i % 2);
    }
    layout->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    QCoro::Task<int> answering = openAndWait(dialog);
    const int result = co_await std::move(answering);
    // An empty optional means no choice, which is different from -1. Random closes with 1 and
    // returns styles[0].id, which is -1.
    if (result < 1 || result > styles.size())
        co_return std::nullopt;
    co_return styles[result - 1].id;
}

} // namespace tavelo
