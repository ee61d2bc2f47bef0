#pragma once
// Face rectangles of a photo from the platform's "tavelo/faces" channel. This
// application registers no native side for it, so the answer is always none
// and the lab renders without face rectangles. (The rectangles' own type is
// the processor's FaceRects.)

#include "tavelo_shared/processing/eink_process_params.h"

#include <QByteArray>
#include <QCoroTask>

#include <optional>

namespace tavelo {

struct FaceRectsChannel {
    // [x, y, w, h] in fractions of the photo's size, or none.
    static QCoro::Task<std::optional<FaceRects>> detect(QByteArray bytes);
};

} // namespace tavelo
