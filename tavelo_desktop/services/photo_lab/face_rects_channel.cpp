#include "tavelo_desktop/services/photo_lab/face_rects_channel.h"

namespace tavelo {

QCoro::Task<std::optional<FaceRects>> FaceRectsChannel::detect(QByteArray bytes)
{
    Q_UNUSED(bytes);
    co_return std::nullopt; // no native side answers on this platform
}

} // namespace tavelo
