#pragma once
// The contract of every place photos come from (folders, the photo-library
// picker, web screenshots, generated images). Screens create the sources;
// ImageSourceManager merges their listings and routes byte fetches by type.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <stdexcept>

namespace tavelo {

// A listing or fetch that failed; what() is the message for the user and the log.
class ImageSourceError : public std::runtime_error
{
public:
    explicit ImageSourceError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A photo's file is larger than the room its read was given: it grew, or
// another file took its name, since the room was sized. Nothing was read;
// `size` is what it takes now.
class PhotoFileOutgrewRoom : public ImageSourceError
{
public:
    PhotoFileOutgrewRoom(const QString& path, qint64 size)
        : ImageSourceError(path + QStringLiteral(" grew while it waited to be read")), size(size)
    {
    }
    qint64 size;
};

class ImageSource
{
public:
    virtual ~ImageSource() = default;

    virtual QString name() const = 0;
    virtual QString sourceType() const = 0;
    virtual QString description() const { return {}; }
    virtual bool isConfigured() const = 0;

    // The source's photos now. Throws on failure.
    virtual QCoro::Task<QList<TaveloImageInfo>> getImages() = 0;
    // The encoded picture of a photo this source listed. Throws ImageSourceError.
    virtual QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) = 0;
    // The same, reading no more than `room` bytes of a photo's file: a file
    // larger than that throws PhotoFileOutgrewRoom. Sources whose photos are
    // no files anyone may swap take no bound.
    virtual QCoro::Task<QByteArray> fetchImageBytesWithin(TaveloImageInfo image, qint64 room)
    {
        Q_UNUSED(room);
        return fetchImageBytes(std::move(image));
    }

    // Settings in the form configure() takes back (a JSON object).
    virtual Json getConfig() const = 0;
    virtual QCoro::Task<> configure(Json settings) = 0;
    // Forgets settings and credentials; folder sources have nothing to forget.
    virtual QCoro::Task<> disconnect() { co_return; }
};

} // namespace tavelo
