#pragma once
// A remote photo server's photos as an image source, so the photo editor can
// load one like any other photo. Made afresh, over the provider's current
// server, each time a remote photo is opened; it lists nothing itself.
//     auto source = std::make_shared<RemoteImageSourceWrapper>(services.serverHandle()->bound());

#include "tavelo_desktop/services/image_sources/image_source.h"

#include <memory>

namespace tavelo {

class ServerInterface;

class RemoteImageSourceWrapper : public ImageSource
{
public:
    explicit RemoteImageSourceWrapper(std::shared_ptr<ServerInterface> server);

    QString name() const override { return QStringLiteral("Remote Server"); }
    QString sourceType() const override { return QStringLiteral("remote"); }
    QString description() const override { return QStringLiteral("Photos on the remote photo server"); }
    bool isConfigured() const override { return _server != nullptr; }

    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    // The full picture from the server, by the photo's local path (its path on
    // the server) when it has one, else its remote address.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;

    Json getConfig() const override;
    QCoro::Task<> configure(Json settings) override;

private:
    std::shared_ptr<ServerInterface> _server;
};

} // namespace tavelo
