#pragma once
// The root of the screen tree: the application's title, its locale (English,
// United States) and the page stack with the home screen at its bottom.
// main() builds one and hands it to the runner's window; the theme itself is
// applied application-wide by main().

#include <QWidget>

namespace tavelo {

class PageStack;

class TaveloDesktopApp : public QWidget
{
    Q_OBJECT
public:
    static constexpr char kTitle[] = "Open Tavelo";

    explicit TaveloDesktopApp(QWidget* parent = nullptr);

    QWidget* home() const { return _home; }
    PageStack* pages() const { return _pages; }

private:
    PageStack* _pages = nullptr;
    QWidget* _home = nullptr;
};

} // namespace tavelo
