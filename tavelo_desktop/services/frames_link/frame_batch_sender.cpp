/*
 * Prepares all photos of a batch first, holding them in memory up to a limit and in temporary
 * files beyond it, then uploads them one at a time in list order. sendIndexed drives both phases
 * on bare positions, which the caller maps back to its items. The frame is asked for afresh before
 * each upload, and a refusal ends the batch with the unsent photos counted as failed. A photo that
 * cannot be prepared or uploaded costs only itself. A cancel is noticed between steps, and the
 * frame is then told through _abort.
 */
#include "tavelo_desktop/services/frames_link/frame_batch_sender.h"

#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_shared/util/log.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <stdexcept>

namespace tavelo {
namespace {

void log(const QString& message) { logLine(QStringLiteral("BatchSend"), message); }

// One prepared photo waiting for upload: bytes in memory or in a spool file.
struct Spooled {
    // Index in the caller's list, not in the ready list, which is shorter once a preparation has
    // failed.
    int position = 0;
    QByteArray bytes;
    // Empty while the photo is held in bytes; a path here makes the upload loop read the file
    // instead.
    QString file;
    QString imageId;
    QString orientation;
    std::optional<QString> thumbnail;
};

// Throws when the file does not open, so that the upload loop marks the photo failed instead of
// uploading empty bytes.
QByteArray readSpool(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("spool file unreadable");
    return f.readAll();
}

} // namespace

QString batchPhaseName(BatchPhase phase)
{
    return phase == BatchPhase::preparing ? QStringLiteral("BatchPhase.preparing")
                                          : QStringLiteral("BatchPhase.sending");
}

// The rest is counted from the total, because after a cancel some photos are neither sent nor
// failed. Cancelled with 2 of 5 sent gives "Canceled. Sent 2 of 5 photos. The other 3 are still
// selected."
QString batchSummary(bool cancelled, int failedCount, int sentCount, int total)
{
    const QString base = QStringLiteral("Sent %1 of %2 %3.")
                             .arg(sentCount)
                             .arg(total)
                             .arg(total == 1 ? QStringLiteral("photo") : QStringLiteral("photos"));
    const int rest = total - sentCount;
    if (cancelled) {
        if (rest < 1)
            return QStringLiteral("Canceled. ") + base;
        if (sentCount > 0) {
            return QStringLiteral("Canceled. ") + base + QStringLiteral(" The other ")
                   + (rest == 1 ? QStringLiteral("one is") : QStringLiteral("%1 are").arg(rest))
                   + QStringLiteral(" still selected.");
        }
        // Nothing was sent here, so the sentence speaks of the whole batch; a total of 0 has
        // already returned with the bare summary.
        return QStringLiteral("Canceled. ") + base + QLatin1Char(' ')
               + (total == 1 ? QStringLiteral("It is still selected.")
                             : QStringLiteral("They are all still selected."));
    }
    if (failedCount < 1)
        return base;
    return base + QLatin1Char(' ')
           + (failedCount == 1 ? QStringLiteral("1 did not go through and is")
                               : QStringLiteral("%1 did not go through and are").arg(failedCount))
           + QStringLiteral(" still selected.");
}

// Positions count from zero, so position 0 of 3 reads "Preparing 1 of 3...".
QString batchProgressLine(BatchPhase phase, int position, int total)
{
    return (phase == BatchPhase::preparing ? QStringLiteral("Preparing %1 of %2...")
                                           : QStringLiteral("Sending %1 of %2..."))
        .arg(position + 1)
        .arg(total);
}

// The frame is copied into the callback but the gate is only referenced, so the gate must outlive
// every call this sender makes to it. The clock is kept by reference too.
FrameBatchSender::FrameBatchSender(FrameGate& gate, FrameConfig frame, const Clock& clock)
    : FrameBatchSender(
        [&gate, frame = std::move(frame)]() { return gate.open(frame, FrameAct::send, QStringLiteral("Batch photo")); },
        clock)
{
}

FrameBatchSender::FrameBatchSender(OpenFrame openFrame, const Clock& clock)
    : _openFrame(std::move(openFrame)), _clock(clock)
{
    // The lambda captures nothing, so its coroutine does not depend on the std::function that
    // started it staying in place.
    sleep = [](std::chrono::milliseconds ms) -> QCoro::Task<void> { co_await QCoro::sleepFor(ms); };
}

QCoro::Task<void> FrameBatchSender::_abort()
{
    // Only the frame the batch was for hears that it ended.
    QCoro::Task<FramePass> opening = _openFrame();
    const FramePass pass = co_await std::move(opening);
    // A refused pass has no client, so the abort is then skipped and the cancelled batch still
    // ends normally.
    if (pass.mayGo())
        co_await pass.client->abortTransfer(5000);
}

// A position ends up in sent, in failed or, when a cancel left it untried, in neither. The
// coroutine uses members after its waits, so the sender must live until it finishes.
QCoro::Task<FrameBatchSender::IndexOutcome>
FrameBatchSender::sendIndexed(int total, std::function<QCoro::Task<PreparedPhoto>(int)> prepare,
                              std::function<void(BatchPhase, int, int)> onProgress,
                              std::function<QCoro::Task<void>(int, const PreparedPhoto&)> onSent,
                              BatchCancelToken token)
{
    IndexOutcome outcome;
    outcome.total = total;

    // An empty batch makes no request, but one cancelled before it began still sends the abort.
    if (total == 0 || token.isCancelled()) {
        if (token.isCancelled())
            co_await _abort();
        outcome.cancelled = token.isCancelled();
        co_return outcome;
    }

    // Removed with everything in it on every way out of this call.
    std::optional<QTemporaryDir> spool;
    QList<Spooled> ready;
    {
        QDateTime stopwatch = _clock.now();
        qint64 held = 0;
        for (int i = 0; i < total; ++i) {
            if (token.isCancelled())
                break;
            if (onProgress)
                onProgress(BatchPhase::preparing, i, total);
            try {
                PreparedPhoto photo = co_await prepare(i);
                Spooled s{i, {}, {}, photo.imageId, photo.orientation, photo.thumbnail};
                // Only bytes kept in memory count towards the limit. With the default of 32 MiB
                // and 20 held, a photo of 15 goes to a file and held stays 20, so a later one of
                // 10 still fits in memory.
                if (held + photo.bytes.size() > spoolLimitBytes) {
                    if (!spool) {
                        const QString parent = spoolParent.isEmpty() ? QDir::tempPath() : spoolParent;
                        spool.emplace(parent + QStringLiteral("/tavelo_batch_XXXXXX"));
                        if (!spool->isValid())
                            throw std::runtime_error("no spool folder");
                    }
                    s.file = spool->filePath(QStringLiteral("%1.bin").arg(i));
                    QFile f(s.file);
                    // A short write counts as a failure as well, so no truncated photo is queued.
                    // The throw is caught below and fails this photo alone.
                    if (!f.open(QIODevice::WriteOnly) || f.write(photo.bytes) != photo.bytes.size())
                        throw std::runtime_error("spool file not written");
                } else {
                    // The size is added before the move, which leaves photo.bytes without its
                    // content.
                    held += photo.bytes.size();
                    s.bytes = std::move(photo.bytes);
                }
                ready.append(std::move(s));
            } catch (const std::exception& e) {
                log(QStringLiteral("Preparing item %1 failed: %2").arg(i + 1).arg(QString::fromUtf8(e.what())));
                outcome.failed.append(i);
            } catch (...) {
                log(QStringLiteral("Preparing item %1 failed").arg(i + 1));
                outcome.failed.append(i);
            }
            // Checked only between photos: at 4 seconds each, the third brings the time to 12
            // seconds, past the default 10, and the frame is asked. After the last photo it is not
            // needed, since the upload loop asks at once. The pass is ignored here because each
            // upload gets its own.
            if (stopwatch.msecsTo(_clock.now()) >= keepAwakeInterval.count() && i < total - 1) {
                // The question the gate asks keeps the frame awake too.
                QCoro::Task<FramePass> asking = _openFrame();
                co_await std::move(asking);
                stopwatch = _clock.now();
            }
        }
    }

    for (const Spooled& s : ready) {
        if (token.isCancelled())
            break;
        QCoro::Task<FramePass> opening = _openFrame();
        const FramePass pass = co_await std::move(opening);
        if (!pass.mayGo()) {
            log(QStringLiteral("Stopped before item %1: the access point is not the frame's").arg(s.position + 1));
            outcome.stopped = true;
            outcome.refusal = pass.refusal;
            // The current photo is among these. With 0 sent, 1 failed and a refusal at 2 of four
            // ready photos, 2 and 3 are added to the failed.
            for (const Spooled& rest : ready) {
                if (!outcome.sent.contains(rest.position) && !outcome.failed.contains(rest.position))
                    outcome.failed.append(rest.position);
            }
            break;
        }
        // A cancel asked for while the access point answered stops before the upload.
        if (token.isCancelled())
            break;
        // From here the photo is on its way: a cancel stops after it.
        if (onProgress)
            onProgress(BatchPhase::sending, s.position, total);
        // Stays false when reading the file or uploading throws, so the catch leads on to the
        // failed branch.
        bool ok = false;
        PreparedPhoto photo{s.imageId, s.bytes, s.orientation, s.thumbnail};
        try {
            if (!s.file.isEmpty())
                photo.bytes = readSpool(s.file);
            ok = co_await _sendOne(pass.client, photo);
        } catch (const std::exception& e) {
            log(QStringLiteral("Sending item %1 failed: %2").arg(s.position + 1).arg(QString::fromUtf8(e.what())));
        }
        if (ok) {
            // Recorded before onSent is awaited; the next photo waits until that call is done.
            outcome.sent.append(s.position);
            if (onSent)
                co_await onSent(s.position, photo);
        } else {
            outcome.failed.append(s.position);
        }
    }

    spool.reset();
    // A cancel that arrives during the last upload still counts: the abort goes out and the
    // outcome says cancelled even if every photo was sent, which batchSummary words as its first
    // cancelled case.
    if (token.isCancelled())
        co_await _abort();
    outcome.cancelled = token.isCancelled();
    co_return outcome;
}

// Returns false when the frame answered with an error and throws when no answer came, so that the
// caller's log carries the reason.
QCoro::Task<bool> FrameBatchSender::_sendOne(std::shared_ptr<FrameApClient> client, PreparedPhoto photo)
{
    const int timeout = static_cast<int>(uploadTimeout.count());
    PanelUpload upload{photo.imageId, photo.bytes, photo.orientation, photo.thumbnail};
    ApAnswer answer = co_await client->uploadPanel(upload, timeout);
    // Only this status is retried, and only once; a second one falls through to the plain false
    // below.
    if (answer.status == 507) {
        log(QStringLiteral("Frame storage full, retrying %1 once").arg(photo.imageId));
        co_await sleep(retryDelay);
        answer = co_await client->uploadPanel(upload, timeout);
    }
    if (answer.status == 0)
        throw std::runtime_error(answer.error.toStdString());
    co_return answer.ok();
}

} // namespace tavelo
