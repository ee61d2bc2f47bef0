#pragma once
// A frame client straight at a loopback peer, for the tests of the wire
// format; everything else gets its client from FrameGate.

#include "tavelo_desktop/services/frames_link/frame_ap_client.h"

#include <memory>

namespace tavelo {

struct FrameApClientForTests {
    static std::unique_ptr<FrameApClient> make(QUrl baseUrl)
    {
        return std::make_unique<FrameApClient>(FrameApClient::Key(), std::move(baseUrl));
    }
};

} // namespace tavelo
