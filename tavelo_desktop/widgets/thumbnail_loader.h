#pragma once
// Small pictures for grids and lists, decoded off the UI thread: a file read
// at a given width, or encoded bytes that a coroutine fetches (a picker
// service, a web address). Keeps the most recent pictures; the newest
// requests decode first, so what is on screen now comes before what scrolled
// past. One per page that shows many photos; ready() says when to repaint.
//
// Its answers reach the asker whether they come at once or later: a request
// returns the picture when it has it, also one that came during the request
// itself, and ready() follows only after the request has returned. So a card
// shows a spinner exactly while state() is `loading`.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class ThumbnailLoader : public QObject
{
    Q_OBJECT
public:
    enum class State { none, loading, ready, failed };
    using Fetch = std::function<QCoro::Task<QByteArray>()>;

    static constexpr int kDefaultCapacity = 600;
    static constexpr int kMaxQueued = 400; // older requests than these are dropped

    explicit ThumbnailLoader(int capacity = kDefaultCapacity, QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    // The picture kept under `key`, or decoded during this call; otherwise
    // starts decoding the file at `path` about `width` pixels wide and answers
    // none for now (ready() follows).
    std::optional<QImage> file(const QString& key, const QString& path, int width);
    // The same for bytes `fetch` brings (empty bytes or a throw: failed).
    std::optional<QImage> fetched(const QString& key, Fetch fetch, int width);

    State state(const QString& key) const;
    // Drops the picture, so the next request loads it again.
    void forget(const QString& key);
    void clear();

    // A file's picture at about `width` pixels wide, EXIF orientation applied;
    // a null image when it cannot be decoded. Safe on any thread.
    static QImage decodeFile(const QString& path, int width);
    static QImage decodeBytes(const QByteArray& bytes, int width);

    // Tests: every decode has ended before it is awaited, as a small file's
    // often has, so the answer that comes during a request is taken every time.
    static void setDecodesEndAtOnce(bool atOnce);

signals:
    // The key's picture is ready, or its load failed.
    void ready(const QString& key);

private:
    struct Request {
        QString key;
        QString path; // a file, or
        Fetch fetch;  // bytes
        int width = 0;
    };

    std::optional<QImage> lookup(const QString& key);
    void enqueue(Request request);
    void pump();
    QCoro::Task<> run(Request request);
    void finish(const QString& key, QImage image);
    // A request in progress: answers that come meanwhile are returned by it,
    // and their ready() is sent once it has returned.
    std::optional<QImage> request(Request request);

    int _capacity;
    int _maxRunning;
    int _running = 0;
    int _requesting = 0;
    std::deque<Request> _queue;
    QHash<QString, State> _states;
    QHash<QString, QImage> _images;
    QList<QString> _order; // _images by last use, oldest first
    // Cleared when the loader goes, so work finishing later touches nothing.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavelo
