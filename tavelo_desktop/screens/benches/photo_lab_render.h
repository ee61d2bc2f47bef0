#pragma once
// The photo lab's run: each photo of a sample fetched, its faces and masks
// found, measured, given up to four parameter sets (defaults, measured,
// pigment, model) and rendered with each into a picture, one photo and one
// render at a time. Writes only the lab memory's rows and counters, so it
// goes on when the page is not shown.

#include "tavelo_desktop/screens/benches/photo_lab_memory.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_shared/lab/photo_measure.h"
#include "tavelo_shared/models/eink_analysis.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class PanelProcessing;

// What a run needs beside the memory; copied into every run.
struct LabRenderTools {
    std::shared_ptr<PanelProcessing> processing;
    std::function<QCoro::Task<SkinMasks>(QByteArray bytes, QString id)> masksFor;
    std::function<QCoro::Task<std::optional<FaceRects>>(QByteArray bytes)> detectFaces;
};

using LabFetch = std::function<QCoro::Task<std::optional<QByteArray>>(CloudPhoto photo)>;

// The set of the source `defaults`: the pipeline defaults with the twelve
// values of the user's processing defaults.
LabSettings labAppDefaults(const DefaultEnhancements& defaults);

// What the cloud analysis record says of the photo's class.
PhotoClass labClassOf(const Json* record);
// The record's "eink_analysis" as an analysis; none when missing or unreadable.
std::optional<EinkAnalysis> labAnalysisOf(const Json* record);
// The model's set, when the analysis recommends at least one non-zero slider.
std::optional<LabSettings> labModelSettings(const std::optional<EinkAnalysis>& analysis,
                                            const DefaultEnhancements& defaults);
// Wider than high; a square or unreadable picture is portrait.
bool labIsLandscape(const QByteArray& bytes);
// Sets the row's planes and mask note from its masks and the memory's switch.
void labDecideMask(LabRow& row, bool segmentation);

// The processor values of one render.
EinkProcessOptions labProcessOptions(const LabSettings& settings, const std::optional<FaceRects>& faceRects,
                                     const std::optional<LabPlanes>& planes, bool preview, bool panelColours);
// A preview PNG, or the 960,000-byte panel image without `preview`.
QCoro::Task<QByteArray> labRender(std::shared_ptr<PanelProcessing> processing, QByteArray bytes, bool landscape,
                                  LabSettings settings, bool preview, std::optional<FaceRects> faceRects,
                                  std::optional<LabPlanes> planes, bool panelColours);
// A render as the memory's switches ask: the preview, or the panel image
// painted into a picture with `fullSize`; softened with `paperLook`.
QCoro::Task<QByteArray> labPicture(std::shared_ptr<PanelProcessing> processing, QByteArray bytes, bool landscape,
                                   LabSettings settings, std::optional<FaceRects> faceRects,
                                   std::optional<LabPlanes> planes, bool fullSize, bool panelColours);

// The paper look: a PNG blurred by a Gaussian of radius 1, as PNG again; any
// other picture unchanged. soften runs it in a background worker.
QByteArray labSoftenSync(const QByteArray& picture);
QCoro::Task<QByteArray> labSoften(QByteArray picture);

// The run over `photos`, in order; `analysis` maps photo ids to records.
QCoro::Task<> labRenderRows(PhotoLabMemory* memory, LabRenderTools tools, DefaultEnhancements defaults,
                            QList<CloudPhoto> photos, Json analysis, LabFetch fetch);

} // namespace tavelo
