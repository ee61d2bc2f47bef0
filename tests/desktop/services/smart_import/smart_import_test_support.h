#pragma once
// Generated photos for the smart import tests: sharp noise and flat grey,
// encoded, plus a vision service answer. Files are written with
// image_sources_test_support.h's writeFile.

#include "tavelo_shared/util/json.h"
#include "tests/support/test_images.h"

#include <QImage>
#include <QRandomGenerator>
#include <QString>

namespace tavelo::testing {

// Random pixels: as sharp as a photo gets. The seed makes each one unique.
inline QImage noiseImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

inline QImage flatImage(int width, int height, int grey = 128)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(grey, grey, grey));
    return image;
}

// A chat completion whose message text is `content`.
inline QByteArray chatCompletion(const QString& content)
{
    Json message = {{"role", "assistant"}, {"content", content.toStdString()}};
    Json body = {{"choices", Json::array({Json{{"index", 0}, {"message", message}}})}};
    return dumpJsonBytes(body);
}

inline QString visionAnswer(const char* scene, int quality, int suitability)
{
    Json answer = {{"description", std::string("a ") + scene},
                   {"scene_type", scene},
                   {"has_faces", false},
                   {"quality_score", quality},
                   {"eink_suitability", suitability}};
    return QString::fromStdString(dumpJson(answer));
}

} // namespace tavelo::testing
