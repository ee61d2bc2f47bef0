/*
 * Merges the photo lists of several image sources into one shuffled list and keeps a bounded log
 * of what happened. addSource and removeSource edit the source list and bump a version counter;
 * refreshAllSources works on a copy of that list and compares the counter after each wait to
 * notice an edit. The photos gather in a local list and reach `_images` only when the whole run
 * succeeds. Steps are reported through `_log`, which stamps, stores and passes on each line.
 */
#include "tavelo_desktop/services/server_access/local_server_service.h"

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/log.h"

#include <algorithm>
#include <optional>
#include <random>

namespace tavelo {

namespace {

// The generator is seeded once, on first use, and then shared by all services in the process that
// keep the default shuffle.
void randomShuffle(QList<TaveloImageInfo>& images)
{
    static std::mt19937 generator{std::random_device{}()};
    std::shuffle(images.begin(), images.end(), generator);
}

} // namespace

LocalServerService::LocalServerService() : LocalServerService(Options{}) {}

LocalServerService::LocalServerService(Options options) : _options(std::move(options))
{
    // The clock is held as a plain pointer, so one passed in must outlive the service.
    if (!_options.clock)
        _options.clock = &Clock::system();
    if (!_options.shuffle)
        _options.shuffle = randomShuffle;
}

LocalServerService::~LocalServerService() = default;

void LocalServerService::addSource(std::shared_ptr<ImageSource> source)
{
    // The name is read first because the next line moves the pointer away.
    const QString name = source->name();
    _sources.append(std::move(source));
    ++_sourcesVersion;
    _log(QStringLiteral("📦 Added source: ") + name);
}

void LocalServerService::removeSource(const std::shared_ptr<ImageSource>& source)
{
    const qsizetype at = _sources.indexOf(source);
    if (at < 0)
        return;
    const QString name = source->name();
    _sources.removeAt(at);
    ++_sourcesVersion;
    _log(QStringLiteral("📦 Removed source: ") + name);
}

QCoro::Task<> LocalServerService::refreshAllSources()
{
    // Cleared before the first wait: images() is empty while a refresh runs and stays empty if it
    // throws.
    _images.clear();
    const std::weak_ptr<const char> alive = _life;
    const quint64 version = _sourcesVersion;
    // The sources are held here too, so one removed meanwhile still finishes its listing.
    const QList<std::shared_ptr<ImageSource>> sources = _sources;
    QList<TaveloImageInfo> merged;
    int configured = 0;

    for (const std::shared_ptr<ImageSource>& source : sources) {
        const QString name = source->name();
        if (!source->isConfigured()) {
            _log(QStringLiteral("⏭️ Skipping ") + name + QStringLiteral(" (not configured)"));
            continue;
        }
        ++configured;
        QList<TaveloImageInfo> found;
        // A failure is only noted in the handlers and logged further down, because `_log` uses
        // members and the service may have been destroyed during the wait. The check of `alive`, a
        // local, has to come first.
        std::optional<QString> failure;
        try {
            auto listing = source->getImages();
            found = co_await listing;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        if (alive.expired())
            throw ServerError(QStringLiteral("The in-process server closed during a refresh"));
        // Compares the counter, not the lists: adding a source and removing it again raises the
        // version by 2 and still ends the refresh.
        if (_sourcesVersion != version)
            throw ServerError(QStringLiteral("The image sources changed during a refresh"));
        if (failure) {
            _log(QStringLiteral("❌ ") + name + QStringLiteral(" error: ") + *failure);
            continue;
        }
        merged.append(found);
        _log(QStringLiteral("📂 ") + name + QStringLiteral(": ") + QString::number(found.size())
             + QStringLiteral(" images"));
    }

    _options.shuffle(merged);
    _images = merged;
    // Failed sources count as configured: of three sources, one not configured and one failing,
    // the line says "from 2 sources".
    _log(QStringLiteral("📊 Total: ") + QString::number(_images.size()) + QStringLiteral(" images from ")
         + QString::number(configured) + QStringLiteral(" sources"));
}

void LocalServerService::_log(const QString& message)
{
    const QString line =
        QLatin1Char('[') + _options.clock->now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + message;
    logLine(QStringLiteral("LocalServer"), line);
    _logHistory.append(line);
    // One line is added per call, so dropping one is enough: the 501st pushes out the first.
    if (_logHistory.size() > kMaxLogLines)
        _logHistory.removeFirst();
    if (_onLogLine)
        _onLogLine(line);
}

} // namespace tavelo
