#pragma once
// The processing service as a page uses it: the full panel run and the fast
// preview. An interface, so a page can be driven with a fake that records its
// calls; EinkPanelProcessing is the application's, a thin forwarder to
// EinkAppProcessor's background workers. Openers make one and share it.

#include "tavelo_desktop/services/processing/eink_app_processor.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

namespace tavelo {

class PanelProcessing
{
public:
    virtual ~PanelProcessing() = default;

    // The 960,000-byte panel image; fails like EinkAppProcessor::process.
    virtual QCoro::Task<QByteArray> process(QByteArray encoded, bool isLandscape, EinkProcessOptions options) = 0;
    // A PNG of the photo as the panel will show it.
    virtual QCoro::Task<QByteArray> processPreviewFast(QByteArray encoded, bool isLandscape,
                                                       EinkProcessOptions options) = 0;
    // The same preview dithered in linear light (the preview bench's comparison).
    virtual QCoro::Task<QByteArray> processLinearPreview(QByteArray encoded, bool isLandscape,
                                                         EinkProcessOptions options)
    {
        return EinkAppProcessor::processPreviewFast(std::move(encoded), isLandscape, std::move(options), true);
    }
};

class EinkPanelProcessing final : public PanelProcessing
{
public:
    QCoro::Task<QByteArray> process(QByteArray encoded, bool isLandscape, EinkProcessOptions options) override
    {
        return EinkAppProcessor::process(std::move(encoded), isLandscape, std::move(options));
    }
    QCoro::Task<QByteArray> processPreviewFast(QByteArray encoded, bool isLandscape,
                                               EinkProcessOptions options) override
    {
        return EinkAppProcessor::processPreviewFast(std::move(encoded), isLandscape, std::move(options));
    }
};

} // namespace tavelo
