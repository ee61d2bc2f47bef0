#pragma once
// The pickers in front of the frame commands (test pattern, generated-art
// style). Each picker is modal over the page and answers nothing when
// cancelled, dismissed or escaped.

#include <QList>
#include <QString>

#include <QCoroTask>

#include <optional>

class QWidget;

namespace tavelo {

struct ArtStyle {
    int id; // sent as "style_id"; -1 lets the frame choose
    QString name;
    QString icon;
};
const QList<ArtStyle>& artStyles();

// The colour value to send: "white", "black" or "color_bar".
QCoro::Task<std::optional<QString>> askTestPattern(QWidget* parent);
QCoro::Task<std::optional<int>> askArtStyle(QWidget* parent);

} // namespace tavelo
