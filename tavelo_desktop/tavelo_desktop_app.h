#pragma once
// The root of the screen tree: the application's title, its locale (English,
// United States) and its home screen. main() builds one and hands it to the
// runner's window; the theme itself is applied application-wide by main().

#include <QWidget>

namespace tavelo {

class TaveloDesktopApp : public QWidget
{
    Q_OBJECT
public:
    static constexpr char kTitle[] = "Open Tavelo";

    explicit TaveloDesktopApp(QWidget* parent = nullptr);

    QWidget* home() const { return _home; }

private:
    QWidget* _home = nullptr;
};

} // namespace tavelo
