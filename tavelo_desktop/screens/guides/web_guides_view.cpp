#include "tavelo_desktop/screens/guides/guides_view.h"

#ifdef TAVELO_HAVE_WEBENGINE
#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#endif

namespace tavelo {

#ifdef TAVELO_HAVE_WEBENGINE
namespace {

class WebGuidesView : public GuidesView
{
public:
    explicit WebGuidesView(QWidget* parent) : GuidesView(parent), _view(new QWebEngineView(this))
    {
        // A failed load stays blank instead of showing the engine's own error
        // page; the guides page puts its message in its place.
        _view->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        _view->page()->setBackgroundColor(QColor(0x1A, 0x1F, 0x1C));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_view);
        connect(_view, &QWebEngineView::loadFinished, this, &GuidesView::loadFinished);
    }

    void load(const QUrl& url) override { _view->load(url); }

private:
    QWebEngineView* _view;
};

} // namespace

GuidesViewFactory webGuidesViewFactory()
{
    return [](QWidget* parent) -> GuidesView* {
        // The engine draws through the window system: with none (offscreen
        // runs) the page shows its message instead.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            return nullptr;
        return new WebGuidesView(parent);
    };
}
#else
GuidesViewFactory webGuidesViewFactory()
{
    return [](QWidget*) -> GuidesView* { return nullptr; };
}
#endif

} // namespace tavelo
