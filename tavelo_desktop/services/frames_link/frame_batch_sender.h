#pragma once
// Sends a list of photos to one frame over its access point: first every
// photo is prepared (panel images beyond a memory limit go to a spool folder),
// keeping the frame awake meanwhile, then they are uploaded one at a time.
// The frame detail screen creates one sender a batch and holds the cancel token.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/prepared_photo.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_shared/util/clock.h"

#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace tavelo {

enum class BatchPhase { preparing, sending };
QString batchPhaseName(BatchPhase phase); // "BatchPhase.preparing"

// Set by the screen, read by the sender before each preparation and upload.
// Copies share one state; a cancelled token stays cancelled.
class BatchCancelToken
{
public:
    void cancel() { *_cancelled = true; }
    bool isCancelled() const { return *_cancelled; }

private:
    std::shared_ptr<bool> _cancelled = std::make_shared<bool>(false);
};

QString batchSummary(bool cancelled, int failedCount, int sentCount, int total);
QString batchProgressLine(BatchPhase phase, int position, int total);

// The selection without the items that went through, in the selection's order.
template<typename T>
QList<T> selectionAfterBatch(const QList<T>& selection, const QList<T>& sent)
{
    QList<T> rest;
    for (const T& item : selection) {
        if (!sent.contains(item))
            rest.append(item);
    }
    return rest;
}

template<typename T>
struct BatchSendOutcome {
    int total = 0;
    QList<T> sent; // in upload order
    QList<T> failed;
    bool cancelled = false;
    bool stopped = false; // the gate refused the frame: what was not sent is among the failed
    QString refusal;      // why, for the user

    QString summary() const
    {
        return batchSummary(cancelled, static_cast<int>(failed.size()), static_cast<int>(sent.size()), total);
    }
};

class FrameBatchSender
{
public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
    // The frame's access point, asked afresh before each upload: a pass with
    // the client when the frame meant is (still) there, else the refusal.
    using OpenFrame = std::function<QCoro::Task<FramePass>()>;

    // Every exchange goes through `gate` for `frame`.
    FrameBatchSender(FrameGate& gate, FrameConfig frame, const Clock& clock = Clock::system());
    FrameBatchSender(OpenFrame openFrame, const Clock& clock = Clock::system());

    qint64 spoolLimitBytes = 32 * 1024 * 1024;
    std::chrono::milliseconds keepAwakeInterval{10000};
    std::chrono::milliseconds retryDelay{8000};
    std::chrono::milliseconds uploadTimeout{60000};
    QString spoolParent; // empty: the system temporary folder
    Sleep sleep;         // the wait before a retry; a real timer unless replaced

    template<typename T>
    QCoro::Task<BatchSendOutcome<T>> send(QList<T> items, std::function<QCoro::Task<PreparedPhoto>(const T&)> prepare,
                                          std::function<void(BatchPhase, int, int, const T&)> onProgress,
                                          std::function<QCoro::Task<void>(const T&, const PreparedPhoto&)> onSent,
                                          BatchCancelToken token);

    // The same run over item positions; send() maps them back to items.
    struct IndexOutcome {
        int total = 0;
        QList<int> sent;
        QList<int> failed;
        bool cancelled = false;
        bool stopped = false;
        QString refusal;
    };
    QCoro::Task<IndexOutcome> sendIndexed(int total, std::function<QCoro::Task<PreparedPhoto>(int)> prepare,
                                          std::function<void(BatchPhase, int, int)> onProgress,
                                          std::function<QCoro::Task<void>(int, const PreparedPhoto&)> onSent,
                                          BatchCancelToken token);

private:
    QCoro::Task<bool> _sendOne(std::shared_ptr<FrameApClient> client, PreparedPhoto photo);
    QCoro::Task<void> _abort();

    OpenFrame _openFrame;
    const Clock& _clock;
};

template<typename T>
QCoro::Task<BatchSendOutcome<T>>
FrameBatchSender::send(QList<T> items, std::function<QCoro::Task<PreparedPhoto>(const T&)> prepare,
                       std::function<void(BatchPhase, int, int, const T&)> onProgress,
                       std::function<QCoro::Task<void>(const T&, const PreparedPhoto&)> onSent, BatchCancelToken token)
{
    auto held = std::make_shared<QList<T>>(std::move(items));
    auto prepareAt = [held, prepare](int i) { return prepare(held->at(i)); };
    auto progressAt = [held, onProgress](BatchPhase phase, int i, int total) {
        if (onProgress)
            onProgress(phase, i, total, held->at(i));
    };
    std::function<QCoro::Task<void>(int, const PreparedPhoto&)> sentAt;
    if (onSent)
        sentAt = [held, onSent](int i, const PreparedPhoto& photo) { return onSent(held->at(i), photo); };
    const int total = static_cast<int>(held->size());
    const IndexOutcome r = co_await sendIndexed(total, prepareAt, progressAt, sentAt, token);
    BatchSendOutcome<T> outcome;
    outcome.total = r.total;
    outcome.cancelled = r.cancelled;
    outcome.stopped = r.stopped;
    outcome.refusal = r.refusal;
    for (int i : r.sent)
        outcome.sent.append(held->at(i));
    for (int i : r.failed)
        outcome.failed.append(held->at(i));
    co_return outcome;
}

} // namespace tavelo
