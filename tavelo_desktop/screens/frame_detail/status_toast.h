#pragma once
// The frame page's one status text as a small card under the right rail,
// which makes room for it (nothing lies under it): a check for "✓" texts, an error sign for "✗" texts, a
// warning sign for "⚠" texts, an information sign for progress, in place of
// the text's own leading mark.
// Empty text hides it.

#include "tavelo_desktop/logic/status_marks.h"

#include <QFrame>
#include <QRgb>
#include <QString>

class QLabel;

namespace tavelo {

struct StatusLook {
    QString icon;
    QRgb textColor;
    QRgb tint; // the icon's colour and the border's
};

// "✓" wins over "✗" for the icon and text; any "✗" tints icon and border red;
// a leading "⚠" alone is a caution in orange. Beside the icon the text shows
// without its mark (statusShownText).
StatusLook statusLookFor(const QString& text);

class StatusToast : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 420;

    explicit StatusToast(QWidget* parent = nullptr);

    void setMessage(const QString& text);
    QString message() const { return _text; }
    QString iconName() const { return _look.icon; }
    StatusLook look() const { return _look; }

private:
    QString _text;
    StatusLook _look{};
    QLabel* _icon = nullptr;
    QLabel* _label = nullptr;
};

} // namespace tavelo
