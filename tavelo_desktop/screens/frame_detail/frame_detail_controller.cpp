/*
 * Holds the frame and the connection shown by an open frame screen, and emits changed() after each
 * replacement so that observers read the new state through the getters. An edit of the stored
 * record goes through FrameManager first and is adopted only once it is stored, while questions
 * about the link are judged afresh from both held values.
 */
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"

#include "tavelo_desktop/services/frames/frame_manager.h"

#include <QPointer>

namespace tavelo {

FrameDetailController::FrameDetailController(ConnectionDetector& connectionDetector, FrameManager& frameManager,
                                             FrameConfig frame, InRange inRange, QObject* parent)
    : QObject(parent), _connectionDetector(connectionDetector), _frameManager(frameManager), _frame(std::move(frame)),
      _inRange(std::move(inRange))
{
}

void FrameDetailController::updateFrame(FrameConfig frame)
{
    _frame = std::move(frame);
    emit changed();
}

QCoro::Task<void> FrameDetailController::changeFrame(std::function<void(FrameConfig&)> change)
{
    QPointer<FrameDetailController> self(this);
    QCoro::Task<std::optional<FrameConfig>> storing = _frameManager.update(_frame.id, std::move(change));
    std::optional<FrameConfig> stored = co_await std::move(storing); // a refusal leaves here, before anything changed
    // The controller may be destroyed during the write, so self is tested before a member is
    // touched; an empty result keeps the shown frame and emits nothing.
    if (!self || !stored)
        co_return;
    _frame = std::move(*stored);
    emit changed();
}

void FrameDetailController::updateConnectionContext(ConnectionContext context)
{
    _connectionContext = std::move(context);
    emit changed();
}

void FrameDetailController::updateSchedule(int, int, int) { emit changed(); }

bool FrameDetailController::isBleInRange() const
{
    // With no access point name or no scan callback there is nothing to look up, which counts as
    // out of range.
    if (!_frame.apSSID || _frame.apSSID->isEmpty() || !_inRange)
        return false;
    return _inRange(_frame.apSSID);
}

FrameLink FrameDetailController::link() const { return FrameGate::judge(_frame, _connectionContext); }

bool FrameDetailController::canSendCommands() const
{
    return frameActMayGo(FrameAct::command, apIdentity()) || isBleInRange();
}

QString FrameDetailController::otherFrameName() const
{
    return frameOnAccessPoint(_frameManager.frames(), AccessPointFacts::of(_connectionContext))
        .value_or(QStringLiteral("another frame"));
}

} // namespace tavelo
