#pragma once
// Work in flight keeps the services it waits on alive. When such work holds
// the last reference, the service is let go on a later turn of the event loop,
// never inside the callback that resumed the work (which may be its own).

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace tavelo {

template<typename T>
void releaseLater(std::shared_ptr<T>& service)
{
    if (service.use_count() == 1 && QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), [held = std::move(service)] {});
}

} // namespace tavelo
