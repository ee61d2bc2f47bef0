#pragma once
// The root of the screen tree: the application's title, its locale (English,
// United States), the application's services and the page stack with the home
// screen at its bottom. main() builds one and hands it to the runner's window;
// the theme itself is applied application-wide by main().

#include <QWidget>

#include <memory>

namespace tavelo {

class AppServices;
class PageStack;

class TaveloDesktopApp : public QWidget
{
    Q_OBJECT
public:
    static constexpr char kTitle[] = "Open Tavelo";

    // Owns `services`: they start once the home screen listens, and go after it.
    explicit TaveloDesktopApp(std::unique_ptr<AppServices> services, QWidget* parent = nullptr);
    ~TaveloDesktopApp() override;

    AppServices& services() const { return *_services; }
    QWidget* home() const { return _home; }
    PageStack* pages() const { return _pages; }

private:
    std::unique_ptr<AppServices> _services;
    PageStack* _pages = nullptr;
    QWidget* _home = nullptr;
};

} // namespace tavelo
