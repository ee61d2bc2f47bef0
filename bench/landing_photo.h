#pragma once
// The large real photo the desktop benches work on, read whole as its file
// bytes, from bench/photos (tavelo_bench_photos defines the folder).

#include <QByteArray>
#include <QFile>
#include <QString>

#include <stdexcept>
#include <string>

namespace tavelo::bench {

inline constexpr const char* kLandingPhoto = TAVELO_BENCH_PHOTOS_DIR "/landing_5120x2880.jpg";

// Throws std::runtime_error when the file cannot be read.
inline QByteArray landingPhotoBytes()
{
    QFile file(QString::fromUtf8(kLandingPhoto));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("cannot read ") + kLandingPhoto);
    return file.readAll();
}

} // namespace tavelo::bench
