/*
 * Turns image files and fetched bytes into pictures on worker threads and keeps the recent ones by
 * key. A request is answered from the kept pictures, or it is queued for pump(), which starts
 * run() coroutines up to a limit. They end in finish(), which records the outcome, and pump() then
 * fills the free place. The queue, maps and counters have no lock: workers get copies of their
 * input only, so the loader's methods belong on one thread.
 */
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QFuture>
#include <QImageReader>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <exception>

namespace tavelo {

namespace {

std::atomic<bool> decodesEndAtOnce{false};

QImage decodeWith(QImageReader& reader, int width)
{
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Integer example: 4000x3000 at width 400 gives height 300, while 10000x10 would give 0 and is
    // raised to 1. The size is the stored one, before rotation, so a 4000x3000 photo turned
    // upright comes out 300 wide.
    if (width > 0 && size.isValid() && size.width() > width) {
        // Decoding at the shown size is what keeps a large folder cheap.
        const int height = std::max(1, static_cast<int>(qint64(size.height()) * width / size.width()));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    // Catches what the first step could not shrink: a format that gives no size in advance, or a
    // 400x3000 image that rotation makes 3000 wide.
    if (!image.isNull() && width > 0 && image.width() > width * 2)
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    return image;
}

} // namespace

// At least one picture must fit, or finish() would evict the one it has just stored.
ThumbnailLoader::ThumbnailLoader(int capacity, QObject* parent)
    : QObject(parent), _capacity(std::max(1, capacity)), _maxRunning(std::max(2, QThread::idealThreadCount()))
{
}

ThumbnailLoader::~ThumbnailLoader() { *_alive = false; }

void ThumbnailLoader::setDecodesEndAtOnce(bool atOnce) { decodesEndAtOnce = atOnce; }

QImage ThumbnailLoader::decodeFile(const QString& path, int width)
{
    QImageReader reader(path);
    return decodeWith(reader, width);
}

QImage ThumbnailLoader::decodeBytes(const QByteArray& bytes, int width)
{
    // QBuffer wants a non-const array; this copy shares the data and outlives the reader.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return decodeWith(reader, width);
}

std::optional<QImage> ThumbnailLoader::lookup(const QString& key)
{
    auto found = _images.constFind(key);
    if (found == _images.constEnd())
        return std::nullopt;
    // Moving the key to the end marks it as just used, so eviction reaches it last.
    _order.removeOne(key);
    _order.append(key);
    return *found;
}

std::optional<QImage> ThumbnailLoader::file(const QString& key, const QString& path, int width)
{
    return request(Request{key, path, {}, width});
}

std::optional<QImage> ThumbnailLoader::fetched(const QString& key, Fetch fetch, int width)
{
    return request(Request{key, {}, std::move(fetch), width});
}

std::optional<QImage> ThumbnailLoader::request(Request request)
{
    const QString key = request.key;
    if (std::optional<QImage> kept = lookup(key))
        return kept;
    // Loading keys are not started twice, and failed ones are not retried until forget() or
    // clear(). Only the key is compared, so one picture wanted at two widths needs two keys.
    if (_states.value(key, State::none) != State::none)
        return std::nullopt;
    // A decode that has finished before it is awaited ends inside this call.
    ++_requesting;
    // May go through pump(), run() and finish() before it returns; the counter tells finish() to
    // queue its signal, and the lookup below picks up the picture.
    enqueue(std::move(request));
    --_requesting;
    return lookup(key);
}

ThumbnailLoader::State ThumbnailLoader::state(const QString& key) const { return _states.value(key, State::none); }

void ThumbnailLoader::forget(const QString& key)
{
    _images.remove(key);
    _order.removeOne(key);
    // A loading entry stays, so a request made meanwhile starts no second decode; that result is
    // still stored.
    if (_states.value(key) != State::loading)
        _states.remove(key);
}

void ThumbnailLoader::clear()
{
    _images.clear();
    _order.clear();
    // Requests that never started are asked again by whoever still wants them.
    for (const Request& waiting : _queue)
        _states.remove(waiting.key);
    // Waiting requests are marked loading too, so their states had to go first: the loop below
    // keeps loading entries, and theirs would then block the key for good.
    _queue.clear();
    for (auto it = _states.begin(); it != _states.end();) {
        if (it.value() == State::loading)
            ++it;
        else
            it = _states.erase(it);
    }
}

void ThumbnailLoader::enqueue(Request request)
{
    // Set before pump(), because finish() drops the result of a key without a state.
    _states.insert(request.key, State::loading);
    _queue.push_back(std::move(request));
    while (static_cast<int>(_queue.size()) > kMaxQueued) {
        // Long scrolled past; asked for again when it comes back into view.
        _states.remove(_queue.front().key);
        _queue.pop_front();
    }
    pump();
}

void ThumbnailLoader::pump()
{
    // Both conditions are read afresh on every turn, since run() can finish at once and call
    // pump() itself.
    while (_running < _maxRunning && !_queue.empty()) {
        Request next = std::move(_queue.back()); // newest first: what is on screen now
        _queue.pop_back();
        ++_running;
        run(std::move(next));
    }
}

QCoro::Task<> ThumbnailLoader::run(Request request)
{
    // The coroutine's own share of the flag outlives the loader; after an await it must be tested
    // before a member is touched.
    std::shared_ptr<bool> alive = _alive;
    QImage image;
    try {
        if (request.fetch) {
            QCoro::Task<QByteArray> fetching = request.fetch();
            const QByteArray bytes = co_await std::move(fetching);
            if (!*alive)
                co_return;
            if (!bytes.isEmpty()) {
                const int width = request.width;
                QFuture<QImage> decoding = QtConcurrent::run([bytes, width] { return decodeBytes(bytes, width); });
                // Waiting here means the await below has nothing to wait for, so finish() runs
                // inside the request.
                if (decodesEndAtOnce)
                    decoding.waitForFinished();
                image = co_await std::move(decoding);
            }
        } else {
            const QString path = request.path;
            const int width = request.width;
            QFuture<QImage> decoding = QtConcurrent::run([path, width] { return decodeFile(path, width); });
            if (decodesEndAtOnce)
                decoding.waitForFinished();
            image = co_await std::move(decoding);
        }
    } catch (const std::exception&) {
        image = QImage(); // every failure ends in the placeholder
    } catch (...) {
        image = QImage();
    }
    if (!*alive)
        co_return;
    // The place is given back before pump(), which could otherwise start nothing at the limit.
    --_running;
    finish(request.key, std::move(image));
    pump();
}

void ThumbnailLoader::finish(const QString& key, QImage image)
{
    // Inside a request the asker is not ready for a signal yet: it gets the
    // answer as the request's result, and the signal once the request is over.
    const auto announce = [this, key] {
        if (_requesting == 0)
            emit ready(key);
        else
            QMetaObject::invokeMethod(
                this, [this, key] { emit ready(key); }, Qt::QueuedConnection);
    };
    if (!_states.contains(key)) {
        announce(); // forgotten meanwhile: nothing kept
        return;
    }
    if (image.isNull()) {
        _states.insert(key, State::failed);
    } else {
        _states.insert(key, State::ready);
        _images.insert(key, image);
        _order.removeOne(key);
        _order.append(key);
        // Picture and state go together, so an evicted key reads as none and can be requested
        // again. With a capacity of 600, the 601st picture pushes out the least recently used.
        while (_order.size() > _capacity) {
            const QString oldest = _order.takeFirst();
            _images.remove(oldest);
            _states.remove(oldest);
        }
    }
    announce();
}

} // namespace tavelo
