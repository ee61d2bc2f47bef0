#pragma once
// A Qt image reader over a photo's encoded bytes, turned as the camera
// stored it and allowed as much memory as a photo of the largest decoded
// size needs (Qt's own 256 MB limit would refuse large panoramas).

#include "tavelo_desktop/services/raw_heic_intake.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace tavelo {

class PhotoBytesReader
{
public:
    explicit PhotoBytesReader(const QByteArray& encoded)
    {
        _buffer.setData(encoded);
        _buffer.open(QIODevice::ReadOnly);
        _reader.setDevice(&_buffer);
        _reader.setAutoTransform(true);
        _reader.setAllocationLimit(RawHeicIntake::kDecodeAllocationLimitMb);
    }
    PhotoBytesReader(const PhotoBytesReader&) = delete;
    PhotoBytesReader& operator=(const PhotoBytesReader&) = delete;

    QImageReader& reader() { return _reader; }

private:
    QBuffer _buffer;
    QImageReader _reader;
};

} // namespace tavelo
