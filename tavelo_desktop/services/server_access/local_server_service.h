#pragma once
// The in-process server's own bookkeeping: the image sources added through
// the adapter, their merged photos of the last refresh and a log of the last
// 500 lines. Created and owned by LocalServerAdapter; nothing is stored.

#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tavelo {

class Clock;
class ImageSource;

class LocalServerService
{
public:
    static constexpr int kMaxLogLines = 500;

    // Puts the merged photos into a new order; a random shuffle by default.
    using Shuffle = std::function<void(QList<TaveloImageInfo>&)>;
    using LogLineCallback = std::function<void(const QString& line)>;

    struct Options {
        const Clock* clock = nullptr; // the system clock when null
        Shuffle shuffle;
    };

    LocalServerService();
    explicit LocalServerService(Options options);
    ~LocalServerService();

    LocalServerService(const LocalServerService&) = delete;
    LocalServerService& operator=(const LocalServerService&) = delete;

    QList<std::shared_ptr<ImageSource>> sources() const { return _sources; } // in the order added
    QList<TaveloImageInfo> images() const { return _images; }                // of the last refresh
    QStringList logHistory() const { return _logHistory; }                   // oldest first

    // Receives every log line after it is kept.
    void setOnLogLine(LogLineCallback callback) { _onLogLine = std::move(callback); }

    void addSource(std::shared_ptr<ImageSource> source);
    void removeSource(const std::shared_ptr<ImageSource>& source);

    // Lists every configured source in order; a source that fails is logged
    // and skipped. Raises ServerError when the source list changes, or the
    // service goes away, while it waits on a source.
    QCoro::Task<> refreshAllSources();

private:
    void _log(const QString& message);

    Options _options;
    QList<std::shared_ptr<ImageSource>> _sources;
    QList<TaveloImageInfo> _images;
    LogLineCallback _onLogLine;
    QStringList _logHistory;
    quint64 _sourcesVersion = 0;
    // Expires with the service: a refresh checks it after every wait.
    std::shared_ptr<const char> _life = std::make_shared<const char>('\0');
};

} // namespace tavelo
