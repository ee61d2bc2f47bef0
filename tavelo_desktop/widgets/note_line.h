#pragma once
// The one line a note above a page stands as while its details wait: its
// headline cut to the line and "Details", which opens what the note holds
// besides (its wording in full, its buttons) under the line, and closes it.

#include <QColor>
#include <QWidget>

class QPushButton;

namespace tavelo {

class ElidedLabel;

class NoteLine : public QWidget
{
    Q_OBJECT
public:
    NoteLine(const QColor& textColour, QWidget* parent);

    void setHeadline(const QString& text);
    QString headline() const;
    bool isOpen() const { return _open; }
    void setOpen(bool open);

signals:
    void openChanged(bool open);

private:
    ElidedLabel* _headline = nullptr;
    QPushButton* _toggle = nullptr;
    bool _open = false;
};

} // namespace tavelo
