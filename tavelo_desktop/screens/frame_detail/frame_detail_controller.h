#pragma once
// The shown frame and the current connection of one open frame screen, with
// change notifications for the sections that draw them. Made by
// FrameDetailScreen when it opens; lives exactly as long as the screen.

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace tavelo {

class ConnectionDetector;
class FrameManager;

class FrameDetailController : public QObject
{
    Q_OBJECT
public:
    // Whether the presence scan saw a frame of this Bluetooth name lately.
    using InRange = std::function<bool(const std::optional<QString>& bleName)>;

    FrameDetailController(ConnectionDetector& connectionDetector, FrameManager& frameManager, FrameConfig frame,
                          InRange inRange, QObject* parent = nullptr);

    FrameManager& frameManager() const { return _frameManager; }
    ConnectionDetector& connectionDetector() const { return _connectionDetector; }
    const FrameConfig& frame() const { return _frame; }
    const ConnectionContext& connectionContext() const { return _connectionContext; }

    // Replaces the frame; writes nothing.
    void updateFrame(FrameConfig frame);
    // Changes the frame's record as the registry holds it now by `change` (the
    // fields the caller owns), then shows the record as stored. A refused
    // write passes to the caller and leaves the shown frame as it was.
    QCoro::Task<void> changeFrame(std::function<void(FrameConfig&)> change);
    void updateConnectionContext(ConnectionContext context);
    // The frame's schedule was read or edited; only tells the observers.
    void updateSchedule(int wakeHourStart, int wakeHourEnd, int updateIntervalMinutes);

    bool isBleInRange() const;
    // What the gate makes of the access point the computer is on, for this frame.
    FrameLink link() const;
    // On this frame's own access point, or within Bluetooth reach of it: the
    // commands can go (on any other access point they would be refused).
    bool canSendCommands() const;
    // Whose access point the computer is on (unverifiable off any).
    ApIdentity apIdentity() const { return link().identity; }
    bool onThisFramesAccessPoint() const { return apIdentity() == ApIdentity::match; }
    bool onOtherFramesAccessPoint() const { return apIdentity() == ApIdentity::mismatch; }
    // On a frame's access point that does not say which frame it is.
    bool onUnidentifiedAccessPoint() const
    {
        const FrameLink l = link();
        return l.onAccessPoint && l.identity == ApIdentity::unverifiable;
    }
    // On another frame's access point: that frame's name, else its Wi-Fi name, else "another frame".
    QString otherFrameName() const;

signals:
    // Once per change, to every observer in the order they connected.
    void changed();

private:
    ConnectionDetector& _connectionDetector;
    FrameManager& _frameManager;
    FrameConfig _frame;
    ConnectionContext _connectionContext;
    InRange _inRange;
};

} // namespace tavelo
