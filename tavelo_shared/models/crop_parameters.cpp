/*
 * Converts a crop rectangle with its source size and rotation to JSON and back, and gives it a
 * hash and a readable text. Stored numbers keep their fractions; only the readable text shortens
 * them.
 */
#include "tavelo_shared/models/crop_parameters.h"

#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/util/json.h"

#include <cmath>

namespace tavelo {
namespace {

// Whole-pixel text, truncated toward zero; -0.4 prints as "0".
QString wholeText(double value) { return QString::number(std::trunc(value) + 0.0, 'f', 0); }

} // namespace

Json CropParameters::toJson() const
{
    Json out = Json::object();
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    out["original_width"] = originalWidth;
    out["original_height"] = originalHeight;
    out["rotation_degrees"] = rotationDegrees;
    return out;
}

CropParameters CropParameters::fromJson(const Json& object)
{
    requireJsonObject(object, "crop");
    CropParameters c;
    c.x = strictReal(object, "x").value_or(0.0);
    c.y = strictReal(object, "y").value_or(0.0);
    c.width = strictReal(object, "width").value_or(0.0);
    c.height = strictReal(object, "height").value_or(0.0);
    c.originalWidth = strictReal(object, "original_width").value_or(0.0);
    c.originalHeight = strictReal(object, "original_height").value_or(0.0);
    c.rotationDegrees = strictReal(object, "rotation_degrees").value_or(0.0);
    return c;
}

std::size_t CropParameters::hashCode() const
{
    // Multiplying by 31 before each addition makes the result depend on field order, so swapping x
    // and y normally changes it. A field added to the struct joins operator== by itself, but needs
    // adding here.
    std::size_t h = 17;
    for (double v : {x, y, width, height, originalWidth, originalHeight, rotationDegrees})
        h = h * 31 + std::hash<double>{}(v);
    return h;
}

QString CropParameters::toString() const
{
    QString text = QStringLiteral("CropParameters(x: %1, y: %2, %3x%4 of %5x%6")
                       .arg(wholeText(x), wholeText(y), wholeText(width), wholeText(height), wholeText(originalWidth),
                            wholeText(originalHeight));
    // An exact zero, positive or negative, leaves the part out; 0.04 is not zero and prints as
    // "0.0".
    if (rotationDegrees != 0.0)
        text += QStringLiteral(", rot: ") + QString::number(rotationDegrees, 'f', 1) + QChar(0x00B0);
    return text + QLatin1Char(')');
}

} // namespace tavelo
