#pragma once
// The script a generated-art run evaluates: one immediately invoked function
// holding the prelude (inks, dithered colours, size and frameId, drawing
// functions that record commands, seeded random numbers, value noise, maths
// helpers, dither), then the sketch, then calls of setup and draw. Its value
// is the JSON text of the recorded command list.

#include <QString>

namespace tavelo {

QString buildArtScript(const QString& code, int frameId, int width, int height);

} // namespace tavelo
