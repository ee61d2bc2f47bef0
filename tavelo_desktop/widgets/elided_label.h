#pragma once
// A one-line label that cuts its text with an ellipsis to the width it is
// given, and shows the whole text as its tooltip when cut.

#include <QLabel>

namespace tavelo {

class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return _fullText; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _elide();

    QString _fullText;
};

} // namespace tavelo
