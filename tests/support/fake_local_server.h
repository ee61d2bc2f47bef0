/*
 * Implements ServerInterface with working initialize(), dispose() and logs(), while the other
 * operations throw UnsupportedOperationError, so a test that strays beyond the lifecycle fails
 * with the name of the operation it reached.
 */
#pragma once
// Stands in for the in-process photo server where only its lifecycle matters
// (a ServerProvider's standalone mode): it counts disposals and can fail to start.

#include "tavelo_desktop/services/server_access/server_interface.h"

namespace tavelo {

class FakeLocalServer : public ServerInterface
{
public:
    // The counter belongs to the caller, so it can still be read after the server is gone; it must
    // not be null and must outlive the last dispose().
    explicit FakeLocalServer(int* disposed, bool failInit) : _disposed(disposed), _failInit(failInit) {}

    QCoro::Task<> initialize() override
    {
        // This is a coroutine, so the error is kept in the task and thrown when the caller awaits
        // it.
        if (_failInit)
            throw ServerError(QStringLiteral("local broke"));
        co_return;
    }
    void dispose() override { ++*_disposed; }
    LogLineStream* logs() override { return &_logs; }

// These bodies contain no co_return or co_await, so they are plain functions: the exception leaves
// the call itself, before any task exists. The variable arguments are the parameter types, left
// unnamed because nothing reads them.
#define TAVELO_UNUSED_OP(Ret, Name, ...)                                                                               \
    QCoro::Task<Ret> Name(__VA_ARGS__) override { throw UnsupportedOperationError(QStringLiteral(#Name)); }
    TAVELO_UNUSED_OP(ServerStatus, getStatus)
    TAVELO_UNUSED_OP(QList<FrameConfig>, getFrames)
    TAVELO_UNUSED_OP(std::optional<FrameConfig>, getFrame, QString)
    TAVELO_UNUSED_OP(void, updateFrame, FrameConfig)
    TAVELO_UNUSED_OP(void, deleteFrame, QString)
    TAVELO_UNUSED_OP(void, updateFrameSourceConfigs, QString, QList<FrameSourceConfig>)
    TAVELO_UNUSED_OP(void, addFrameSourceConfig, QString, FrameSourceConfig)
    TAVELO_UNUSED_OP(void, pinImage, QString, QString)
    TAVELO_UNUSED_OP(void, unpinImage, QString)
    TAVELO_UNUSED_OP(QList<ImageSourceConfig>, getSources)
    TAVELO_UNUSED_OP(void, addSource, ImageSourceConfig)
    TAVELO_UNUSED_OP(void, removeSource, QString)
    TAVELO_UNUSED_OP(void, refreshSources)
    TAVELO_UNUSED_OP(BrowseResult, browseServerPath, std::optional<QString>)
    TAVELO_UNUSED_OP(QList<TaveloImageInfo>, getImages, std::optional<QString>)
    TAVELO_UNUSED_OP(QByteArray, fetchImageBytes, QString)
    TAVELO_UNUSED_OP(QByteArray, fetchThumbnail, QString, std::optional<int>)
    TAVELO_UNUSED_OP(std::optional<ImageEnhancementSettings>, getImageSettings, QString, QString)
    TAVELO_UNUSED_OP(void, saveImageSettings, QString, QString, ImageEnhancementSettings)
    TAVELO_UNUSED_OP(void, removeImageSettings, QString, QString)
    TAVELO_UNUSED_OP(std::optional<QString>, uploadAiEnhanced, QByteArray, QString, QString)
    TAVELO_UNUSED_OP(std::optional<QByteArray>, downloadAiEnhanced, QString, QString)
    TAVELO_UNUSED_OP(void, deleteAiEnhanced, QString, QString)
    TAVELO_UNUSED_OP(QStringList, getLogHistory)
#undef TAVELO_UNUSED_OP

private:
    int* _disposed;
    bool _failInit;
    LogLineStream _logs;
};

} // namespace tavelo
