// An application update of a few hundred MB to 1 GB downloaded through
// AppUpdateService from a loopback release feed and file server (a python3
// child, so the peer's memory is not counted here): the time, the rate and the
// application's resident memory at the start and at its peak while the file
// comes. Target: the peak within 100 MB of where it started, whatever the size.
//
// bench_update_download [SIZES_MB]   (default "300,1024"; 1024 is the cap)
#include "tavelo_desktop/services/updates/app_update_service.h"

#include "bench/process_memory.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using namespace tavelo;

// The feed names one release for "windows"; its installer is SIZE bytes of a
// repeating pattern, sent with its length, 1 MB at a time.
const char* kPeer = R"PY(
import http.server, json, sys
size = int(sys.argv[1])
class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/rest/v1/desktop_releases"):
            port = self.server.server_address[1]
            body = json.dumps([{"version": "99.0.0", "platform": "windows", "is_enabled": True,
                                "download_url": "http://127.0.0.1:%d/files/TaveloDesktop-99.0.0.exe" % port,
                                "created_at": "2026-01-01T00:00:00Z"}]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = bytes(range(256)) * 4096
        left = size
        while left > 0:
            piece = chunk[:min(left, len(chunk))]
            self.wfile.write(piece)
            left -= len(piece)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

using bench::resetPeakMemory;
using bench::statusMb;

bool downloadOnce(qint64 sizeMb)
{
    const qint64 size = sizeMb * 1024 * 1024;
    QProcess peer;
    peer.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kPeer), QString::number(size)});
    if (!peer.waitForStarted(10000) || !peer.waitForReadyRead(10000)) {
        std::printf("the loopback peer did not start (python3)\n");
        return false;
    }
    const int port = peer.readLine().trimmed().toInt();
    QTemporaryDir downloads;

    AppUpdateSettings settings;
    settings.backend = {QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("anon")};
    settings.downloadsFolder = downloads.path();
    AppUpdateService service(settings);
    if (!QCoro::waitFor(service.checkForUpdates())) {
        std::printf("no update offered: %s\n", qPrintable(service.lastError().value_or(QString())));
        return false;
    }

    const double startMb = statusMb("VmRSS:");
    resetPeakMemory();
    QElapsedTimer timer;
    timer.start();
    const bool saved = QCoro::waitFor(service.downloadUpdate());
    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    const double peakMb = statusMb("VmHWM:");
    const qint64 onDisk = QFileInfo(service.downloadedFilePath().value_or(QString())).size();

    std::printf("%5lld MB update: %s in %.1f s (%.0f MB/s); resident at the start %.0f MB, peak %.0f MB "
                "(%+.0f MB)%s\n",
                static_cast<long long>(sizeMb), saved && onDisk == size ? "saved whole" : "NOT SAVED", seconds,
                static_cast<double>(sizeMb) / seconds, startMb, peakMb, peakMb - startMb,
                peakMb - startMb <= 100 ? "" : "  ** past the 100 MB target **");
    std::fflush(stdout);
    peer.kill();
    peer.waitForFinished(5000);
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString sizes = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("300,1024");
    bool allSaved = true;
    for (const QString& size : sizes.split(QLatin1Char(','), Qt::SkipEmptyParts))
        allSaved = downloadOnce(size.toLongLong()) && allSaved;
    return allSaved ? 0 : 1;
}
