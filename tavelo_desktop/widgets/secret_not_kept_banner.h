#pragma once
// A warning that a secret the user gave is held for this run only because the
// keyring did not keep it: the keyring's reason, and "Save again", which has
// its page write the secret it holds once more. Hidden while it has no text.
// Made by the pages that hold such a secret (a frame's page, the add-frame
// wizard's last step). Made for a secret that could not be read, it says so
// and offers "Try again", which has its page read the secret again.

#include <QFrame>

class QLabel;

namespace tavelo {

class BusyButton;
class NoteLine;

class SecretNotKeptBanner : public QFrame
{
    Q_OBJECT
public:
    enum class Kind { notKept, unreadable };

    explicit SecretNotKeptBanner(QWidget* parent = nullptr, Kind kind = Kind::notKept);

    // The warning (secretNotKeptText, secretUnreadableText); empty hides the banner.
    void setText(const QString& text);
    QString text() const;
    // While the page writes again: the button turns and is disabled.
    void setBusy(bool busy);
    // One line (what was not kept or read), the reason and the button on demand (NoteLine).
    void setFoldable(bool foldable);

signals:
    // "Save again", or "Try again" for a secret not read.
    void actionRequested();

private:
    void _applyFold();

    NoteLine* _line = nullptr;
    QWidget* _body = nullptr;
    QLabel* _text = nullptr;
    BusyButton* _action = nullptr;
    QString _full;
    bool _foldable = false;
};

} // namespace tavelo
