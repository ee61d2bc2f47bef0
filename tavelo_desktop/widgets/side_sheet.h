#pragma once
// A panel that slides in from the right edge of a window at its full height,
// over a dimmed window, as a modal step: the rest of the window takes no
// input while it is open. Made by SideSheet::open; it deletes itself once it
// has slid out again.

#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace tavelo {

class SideSheet : public QWidget
{
    Q_OBJECT
public:
    // The sheet's width for a window of the given width.
    using WidthRule = std::function<int(int windowWidth)>;

    struct Options {
        WidthRule width = standardWidth;
        // A click on the dimmed window (or Escape) closes the sheet.
        bool dismissible = true;
        int slideMs = 250;
    };

    // 480 for windows wider than 1200, else 0.42 of the width within 380..480.
    static int standardWidth(int windowWidth);

    // Lays `content` into a new sheet over the window that holds `anyWidgetInWindow`.
    static SideSheet* open(QWidget* anyWidgetInWindow, QWidget* content, Options options);
    static SideSheet* open(QWidget* anyWidgetInWindow, QWidget* content)
    {
        return open(anyWidgetInWindow, content, {});
    }

    QWidget* panel() const { return _panel; }
    QWidget* content() const { return _content; }
    bool isClosing() const { return _closing; }

    // Slides the sheet out; closed() follows once it is gone from view.
    void dismiss();

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab and Shift+Tab go round the panel only.
    bool focusNextPrevChild(bool next) override;

private:
    SideSheet(QWidget* window, QWidget* content, Options options);
    void layOut();
    void slide(bool in);

    Options _options;
    QWidget* _panel = nullptr;
    QWidget* _content = nullptr;
    QVariantAnimation* _animation = nullptr;
    qreal _shown = 0.0; // 0 out of view .. 1 in place
    bool _closing = false;
    QPointer<QWidget> _previousFocus;
};

} // namespace tavelo
