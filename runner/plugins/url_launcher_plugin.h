#pragma once
// Opens addresses in the user's browser (or the system's handler for them).

#include <QObject>

namespace tavelo {

class UrlLauncherPlugin : public QObject
{
    Q_OBJECT
public:
    UrlLauncherPlugin();

    Q_INVOKABLE bool canLaunch(const QString& address) const;
    Q_INVOKABLE bool launch(const QString& address);
};

} // namespace tavelo
