#pragma once
// The photo editor's picture area: one picture scaled to fit with its aspect
// kept, an "AI Enhanced" badge in the corner and a thin progress bar that
// runs along the top edge while work is under way.

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

class QLabel;

namespace tavelo {

// A 2-pixel strip with a segment sliding along it; it only animates while shown.
class IndeterminateBar : public QWidget
{
    Q_OBJECT
public:
    explicit IndeterminateBar(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _color;
    QTimer _timer;
    int _phase = 0;
};

class PreviewCanvas : public QWidget
{
    Q_OBJECT
public:
    explicit PreviewCanvas(QWidget* parent = nullptr);

    void setPicture(const QImage& picture);
    QImage picture() const { return _picture; }
    void setBadgeVisible(bool visible);
    bool badgeVisible() const;
    void setBusy(bool busy, const QColor& color);
    bool isBusy() const;
    IndeterminateBar* progressBar() const { return _bar; }
    // A centred box with a spinner and "Enhancing with Gemini AI...".
    void setEnhancing(bool enhancing);
    QWidget* enhancingBox() const { return _enhancing; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage _picture;
    QImage _scaled; // the picture at the size last painted
    QLabel* _badge = nullptr;
    IndeterminateBar* _bar = nullptr;
    QWidget* _enhancing = nullptr;
};

} // namespace tavelo
