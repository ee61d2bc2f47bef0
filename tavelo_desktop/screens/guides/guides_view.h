#pragma once
// The browser view the guides page shows the documentation in. The
// application's is Qt WebEngine (makeWebGuidesView); tests give a fake that
// finishes loads when told to.

#include <QUrl>
#include <QWidget>

#include <functional>

namespace tavelo {

class GuidesView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Starts loading `url`, replacing whatever is shown.
    virtual void load(const QUrl& url) = 0;

signals:
    // A load ended, well or not.
    void loadFinished(bool ok);
};

// Makes the view inside `parent`; null when the platform has none.
using GuidesViewFactory = std::function<GuidesView*(QWidget* parent)>;

// The embedded web view when this build has one, else a factory that gives null.
GuidesViewFactory webGuidesViewFactory();

} // namespace tavelo
