#pragma once
// An image source whose photos are a list held in memory: a picture's bytes
// are its id, so the panel a fake processor makes tells which photo it came from.

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/json.h"

#include <QCoro/QCoroTask>

namespace tavelo {

class PhotoSource : public ImageSource
{
public:
    explicit PhotoSource(QString type = QStringLiteral("local")) : _type(std::move(type)) {}
    QString name() const override { return _type + QStringLiteral(" photos"); }
    QString sourceType() const override { return _type; }
    bool isConfigured() const override { return configured; }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        QList<TaveloImageInfo> copy = images;
        co_return copy;
    }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override
    {
        QByteArray bytes = image.id.toUtf8();
        co_return bytes;
    }
    Json getConfig() const override { return Json::object(); }
    QCoro::Task<> configure(Json) override { co_return; }

    void add(const QString& id, const QString& folder = QStringLiteral("/photos"))
    {
        TaveloImageInfo info;
        info.id = id;
        info.source = _type;
        if (_type == QLatin1String("local"))
            info.localPath = folder + QLatin1Char('/') + id;
        else
            info.remoteUrl = QStringLiteral("https://photos.example/") + id;
        images.append(info);
    }

    QList<TaveloImageInfo> images;
    bool configured = true;

private:
    QString _type;
};

} // namespace tavelo
