#pragma once
// A label that cuts its text with an ellipsis to the width it is given, on
// one line or wrapped onto at most a few (a long word is broken where it
// must), and shows the whole text as its tooltip when cut.

#include <QLabel>

namespace tavelo {

class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return _fullText; }
    // Wrapped onto at most `lines` lines, the last one cut; 1 by default.
    void setMaxLines(int lines);

    QSize minimumSizeHint() const override;
    // On one line: the whole text's width, for a layout that gives it room
    // up to that (a label set to a Preferred policy); cut below it.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _elide();

    QString _fullText;
    int _maxLines = 1;
};

// `text` wrapped to `width` onto at most `lines` lines (words kept whole where
// they fit a line), the last line cut with an ellipsis; lines joined with "\n".
QString elidedLines(const QString& text, const QFont& font, int width, int lines);

} // namespace tavelo
