#pragma once
// The cloud photo library on loopback: the backend's password sign-in and
// encrypted storage, and the library service's albums, photos and analyses,
// serving photos sealed with a test master key. For the lab's page tests, the
// journeys (on the journey's own peers) and, through tavelo-fake-cloud-library,
// for screenshot runs.

#include "tests/support/test_http_peer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace tavelo {

class FakeCloudLibrary
{
public:
    struct Photo {
        QString id;
        QByteArray bytes; // the original; served sealed
    };

    FakeCloudLibrary(); // on peers of its own
    // On peers the test already has; their scripts are cleared when it goes.
    FakeCloudLibrary(TestHttpPeer& backend, TestHttpPeer& library);
    ~FakeCloudLibrary();
    FakeCloudLibrary(const FakeCloudLibrary&) = delete;
    FakeCloudLibrary& operator=(const FakeCloudLibrary&) = delete;

    static QByteArray umk() { return QByteArray(32, '\x07'); }
    static QString umkHex() { return QString::fromLatin1(umk().toHex()); }

    // An album of photos, created in list order.
    void addAlbum(const QString& id, const QString& name, const QList<Photo>& photos, int shownCount = -1);
    // Analysis records served for photo ids (the "eink_analysis" map is the caller's).
    void setAnalysis(const QString& id, const QByteArray& recordJson);
    void failAnalysis(bool fail) { _failAnalysis = fail; }
    void failSignIn(bool fail) { _failSignIn = fail; }

    TestHttpPeer& backend() { return *_backend; }
    TestHttpPeer& library() { return *_library; }

private:
    void script();

    std::unique_ptr<TestHttpPeer> _ownBackend;
    std::unique_ptr<TestHttpPeer> _ownLibrary;
    TestHttpPeer* _backend = nullptr;
    TestHttpPeer* _library = nullptr;
    std::map<QString, QByteArray> _analysis;
    std::vector<std::tuple<QString, QString, int>> _albums;
    bool _failAnalysis = false;
    bool _failSignIn = false;
};

} // namespace tavelo
