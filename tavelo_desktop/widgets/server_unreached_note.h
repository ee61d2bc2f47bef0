#pragma once
// What a page shows in place of a remote photo server's data while that
// server is not reached and the in-process server stands in: what failed,
// where to look, and a retry. The server provider also keeps asking by
// itself and tells the page when the server answers again.

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

namespace tavelo {

class NoteLine;
enum class RemoteProblem;

class ServerUnreachedNote : public QFrame
{
public:
    explicit ServerUnreachedNote(QWidget* parent = nullptr);

    // The provider's connection error (the address tried and why it failed)
    // and its kind, which names the note: a key not read or refused is no
    // server out of reach.
    void setFailure(RemoteProblem problem, const QString& failure);
    // While a retry asked here runs, the button waits.
    void setRetrying(bool retrying);
    // Above a page that needs its room: one line, the rest and Retry on demand (NoteLine).
    void setFoldable(bool foldable);

    std::function<void()> onRetry;

private:
    void _applyFold();

    QLabel* _icon = nullptr;
    QString _iconName;
    NoteLine* _line = nullptr;
    QLabel* _title = nullptr;
    QLabel* _detail = nullptr;
    QPushButton* _retry = nullptr;
    bool _keyUnread = false; // the failure is the server's key, not the server
    bool _foldable = false;
};

// A frame's changes that wait for the remote photo server, or that it refused:
// a line with its icon, under the page's header.
class RemoteChangesNote : public QFrame
{
public:
    explicit RemoteChangesNote(QWidget* parent = nullptr);

    // What waits and why, with a Material Symbols icon name.
    void setText(const QString& text, const QString& icon);
    QString text() const { return _full; }
    // One line (what waits), why on demand (NoteLine).
    void setFoldable(bool foldable);

private:
    void _applyFold();

    QLabel* _icon = nullptr;
    NoteLine* _line = nullptr;
    QLabel* _text = nullptr;
    QString _full;
    bool _foldable = false;
};

} // namespace tavelo
