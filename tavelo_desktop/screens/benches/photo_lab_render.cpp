/*
 * Turns a list of photos into lab rows, working through them one after another. For a photo it
 * fetches the bytes, finds faces and masks, measures the picture, derives a set of settings per
 * source and renders each set. Progress goes into the shared memory, with a notify() after each
 * stage so that a page can redraw while the run goes on. Decoding checks, measuring and softening
 * work on copies of the bytes, and a failure is written to its row so that the next photo still
 * gets its turn. The memory is held by plain pointer and must outlive the run.
 */
#include "tavelo_desktop/screens/benches/photo_lab_render.h"

#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_shared/lab/pigment_look.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <cmath>

namespace tavelo {
namespace {

const QString kNoFetch = QStringLiteral("Couldn't download or decrypt (not in the cache?)");
const QString kNoMeasure = QStringLiteral("Couldn't decode for measuring");
const QString kSegmentationOff = QStringLiteral("segmentation off — the colour heuristic, as before");

Bytes toBytes(const QByteArray& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A missing key and an explicit null both give none, so callers need not tell them apart.
std::optional<QString> textAt(const Json& map, const char* key)
{
    if (!map.contains(key) || map.at(key).is_null())
        return std::nullopt;
    return jsonValueText(map.at(key));
}

// The result points into the record, so it is valid only as long as the record is. A null record,
// one that is not an object, and an analysis that is not an object all give null.
const Json* einkAnalysisOf(const Json* record)
{
    if (!record || !record->is_object() || !record->contains("eink_analysis"))
        return nullptr;
    const Json& analysis = record->at("eink_analysis");
    return analysis.is_object() ? &analysis : nullptr;
}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

} // namespace

LabSettings labAppDefaults(const DefaultEnhancements& d)
{
    // Starts from the pipeline's values, so a setting that is not copied below, such as the blacks
    // or the whites, keeps what the pipeline uses.
    LabSettings s = LabSettings::pipelineDefaults();
    s.saturation = d.saturation;
    s.vibrance = d.vibrance;
    s.contrast = d.contrast;
    s.brightness = d.brightness;
    s.sharpness = d.sharpness;
    s.clarity = d.clarity;
    s.brilliance = d.brilliance;
    s.shadows = d.shadows;
    s.highlights = d.highlights;
    s.denoise = d.denoise;
    s.warmth = d.warmth;
    s.gamma = d.gamma;
    s.note = QStringLiteral("the app defaults");
    return s;
}

// Reads the class from whichever spelling of the keys the record has. Without a usable analysis
// the result is a default PhotoClass, which callers can pass on as it is.
PhotoClass labClassOf(const Json* record)
{
    PhotoClass out;
    const Json* analysis = einkAnalysisOf(record);
    if (!analysis)
        return out;
    out.lightingIssue = textAt(*analysis, "lighting_issues");
    // The test is for the key, not its value: a null under "lighting_issues" gives none and does
    // not fall back to "lighting_issue".
    if (!analysis->contains("lighting_issues"))
        out.lightingIssue = textAt(*analysis, "lighting_issue");
    out.sceneType = textAt(*analysis, "scene_type");
    // Only a JSON true counts; a text "true" or a number 1 reads as no faces.
    out.hasFaces = analysis->contains("has_faces") && analysis->at("has_faces") == Json(true);
    // A nested "color_analysis" object takes over entirely. If it has neither cast key the cast is
    // none, even when the top level has a "color_cast".
    if (analysis->contains("color_analysis") && analysis->at("color_analysis").is_object()) {
        const Json& colour = analysis->at("color_analysis");
        out.colorCast =
            colour.contains("detected_cast") ? textAt(colour, "detected_cast") : textAt(colour, "color_cast");
    } else {
        out.colorCast = textAt(*analysis, "color_cast");
    }
    return out;
}

// An analysis that does not parse is treated like a missing one, so a malformed record costs the
// row its model variant and not the whole render.
std::optional<EinkAnalysis> labAnalysisOf(const Json* record)
{
    const Json* analysis = einkAnalysisOf(record);
    if (!analysis)
        return std::nullopt;
    try {
        return EinkAnalysis::fromJson(*analysis);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<LabSettings> labModelSettings(const std::optional<EinkAnalysis>& analysis,
                                            const DefaultEnhancements& defaults)
{
    if (!analysis || !analysis->recommendedAdjustments)
        return std::nullopt;
    const RecommendedAdjustments& a = *analysis->recommendedAdjustments;
    const std::array<std::int64_t, 13> values = {a.saturation, a.contrast, a.brightness, a.clarity,  a.sharpness,
                                                 a.highlights, a.shadows,  a.warmth,     a.vibrance, a.brilliance,
                                                 a.blacks,     a.whites,   a.denoise};
    // Thirteen zeros count as no advice, so the row gets no model variant. A single non-zero
    // slider, say warmth 5 with the rest 0, is enough to make one.
    if (std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 0; }))
        return std::nullopt;
    LabPercents p;
    p.saturation = int(a.saturation);
    p.contrast = int(a.contrast);
    p.brightness = int(a.brightness);
    p.clarity = int(a.clarity);
    p.sharpness = int(a.sharpness);
    p.highlights = int(a.highlights);
    p.shadows = int(a.shadows);
    p.warmth = int(a.warmth);
    p.vibrance = int(a.vibrance);
    p.brilliance = int(a.brilliance);
    p.blacks = int(a.blacks);
    p.whites = int(a.whites);
    p.denoise = int(a.denoise);
    p.note = analysis->enhancementSuggestions.isEmpty() ? QStringLiteral("the model's sliders")
                                                        : analysis->enhancementSuggestions.join(QStringLiteral("; "));
    return LabSettings::fromPercents(p, defaults);
}

// Compares the size as shown, reading only what the image reader reports and not decoding the
// pixels. Unreadable bytes and square pictures both give false.
bool labIsLandscape(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize size = reader.size();
    if (!size.isValid())
        return false;
    // A photo stored on its side counts as it will be shown.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        size.transpose();
    return size.width() > size.height();
}

void labDecideMask(LabRow& row, bool segmentation)
{
    // Cleared first, so each path that ends without a mask leaves no planes from an earlier
    // decision behind.
    row.planes.reset();
    if (!segmentation) {
        row.maskNote = kSegmentationOff;
        return;
    }
    // A mask result can be available and still yield no skin plane; the note then carries its
    // reason. The hair plane is optional, and it shares the width and height of the skin plane.
    if (row.masks && row.masks->state != SkinMaskState::unavailable) {
        const std::optional<QByteArray> skin = row.masks->renderSkinPlane();
        if (!skin) {
            row.maskNote = QStringLiteral("no mask · ") + row.masks->reason;
            return;
        }
        row.planes = LabPlanes{*skin, row.masks->renderHairPlane(), row.masks->width, row.masks->height};
        row.maskNote = row.masks->label();
        return;
    }
    row.maskNote = row.masks && !row.masks->reason.isEmpty() ? QStringLiteral("no mask · ") + row.masks->reason
                                                             : QStringLiteral("no mask");
}

// Maps one set of settings to the processor's options. The sliders come from the set, while the
// faces and planes belong to the photo and are the same for all its variants.
EinkProcessOptions labProcessOptions(const LabSettings& s, const std::optional<FaceRects>& faceRects,
                                     const std::optional<LabPlanes>& planes, bool preview, bool panelColours)
{
    EinkProcessOptions o;
    o.saturation = s.saturation;
    o.vibrance = s.vibrance;
    o.contrast = s.contrast;
    o.brightness = s.brightness;
    o.sharpness = s.sharpness;
    o.clarity = s.clarity;
    o.brilliance = s.brilliance;
    o.shadows = s.shadows;
    o.highlights = s.highlights;
    o.denoise = s.denoise;
    o.warmth = s.warmth;
    o.blacks = s.blacks;
    o.whites = s.whites;
    o.warmthFromLook = true;
    o.whiteBalanceR = s.whiteBalanceR;
    o.whiteBalanceB = s.whiteBalanceB;
    o.gamma = s.gamma;
    o.paletteMapping = s.paletteMapping;
    o.nearInkSnap = s.nearInkSnap;
    o.nearInkRamp = s.nearInkRamp;
    o.darkFieldMute = s.darkFieldMute;
    o.skinRose = s.skinRose;
    o.hairGolden = s.hairGolden;
    o.errorDiffusion = LabSettings::errorDiffusion;
    o.warmToneV2 = LabSettings::warmToneV2;
    o.colorMixerHues = s.mixerHues;
    o.colorMixerSaturations = s.mixerSaturations;
    o.colorMixerLuminances = s.mixerLuminances;
    o.faceRects = faceRects;
    if (planes) {
        o.skinPlane = toBytes(planes->skin);
        o.skinPlaneWidth = planes->width;
        o.skinPlaneHeight = planes->height;
        if (planes->hair) {
            o.hairPlane = toBytes(*planes->hair);
            o.hairPlaneWidth = planes->width;
            o.hairPlaneHeight = planes->height;
        }
    }
    // Set for previews alone: in a full-size render the panel colours are applied later, when
    // labPicture() paints the panel data.
    if (preview)
        o.useSpectra6Palette = panelColours;
    return o;
}

QCoro::Task<QByteArray> labRender(std::shared_ptr<PanelProcessing> processing, QByteArray bytes, bool landscape,
                                  LabSettings settings, bool preview, std::optional<FaceRects> faceRects,
                                  std::optional<LabPlanes> planes, bool panelColours)
{
    EinkProcessOptions options = labProcessOptions(settings, faceRects, planes, preview, panelColours);
    if (preview) {
        QCoro::Task<QByteArray> task = processing->processPreviewFast(std::move(bytes), landscape, std::move(options));
        co_return co_await std::move(task);
    }
    QCoro::Task<QByteArray> task = processing->process(std::move(bytes), landscape, std::move(options));
    co_return co_await std::move(task);
}

// Gives a viewable picture either way. The quick path returns the processor's preview; the
// full-size path makes the panel's binary first and then paints it as a PNG, so landscape has to
// be the same in both steps.
QCoro::Task<QByteArray> labPicture(std::shared_ptr<PanelProcessing> processing, QByteArray bytes, bool landscape,
                                   LabSettings settings, std::optional<FaceRects> faceRects,
                                   std::optional<LabPlanes> planes, bool fullSize, bool panelColours)
{
    if (!fullSize) {
        QCoro::Task<QByteArray> task =
            labRender(std::move(processing), std::move(bytes), landscape, std::move(settings), true,
                      std::move(faceRects), std::move(planes), panelColours);
        co_return co_await std::move(task);
    }
    QCoro::Task<QByteArray> task = labRender(std::move(processing), std::move(bytes), landscape, std::move(settings),
                                             false, std::move(faceRects), std::move(planes), panelColours);
    const QByteArray panel = co_await std::move(task);
    QCoro::Task<QByteArray> painting = EinkAppProcessor::binaryToPreviewPng(panel, landscape, panelColours);
    co_return co_await std::move(painting);
}

// Blurs a PNG slightly and encodes it again. Bytes that do not load as a PNG are returned
// unchanged.
QByteArray labSoftenSync(const QByteArray& picture)
{
    QImage image;
    if (!image.loadFromData(picture, "PNG"))
        return picture;
    // The blur writes scan lines as QRgb values, which needs this format's 32 bits per pixel.
    image = image.convertToFormat(QImage::Format_ARGB32);
    // A three-tap Gaussian (radius 1, sigma 2/3), across and then down.
    constexpr double kSide = 0.19684;
    // The three weights add up to 1, so flat areas keep their value. A 255 between two zeros
    // becomes 0.60632 * 255, rounded to 155, and each zero beside it becomes 50.
    constexpr double kMiddle = 1.0 - 2 * kSide;
    const int w = image.width(), h = image.height();
    auto blur = [&](const QImage& from, bool across) {
        // Written to a separate image, because the neighbours still to be read must be the
        // unblurred ones.
        QImage to(from.size(), from.format());
        for (int y = 0; y < h; ++y) {
            QRgb* out = reinterpret_cast<QRgb*>(to.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // At the edges the missing neighbour is replaced by the pixel itself: for x = 0
                // both x0 and x are 0, and at the last column x1 stays at w - 1.
                const int x0 = across ? std::max(0, x - 1) : x, x1 = across ? std::min(w - 1, x + 1) : x;
                const int y0 = across ? y : std::max(0, y - 1), y1 = across ? y : std::min(h - 1, y + 1);
                const QRgb a = from.pixel(x0, y0), b = from.pixel(x, y), c = from.pixel(x1, y1);
                auto mix = [&](int (*channel)(QRgb)) {
                    return int(std::lround(kSide * channel(a) + kMiddle * channel(b) + kSide * channel(c)));
                };
                out[x] = qRgba(mix(qRed), mix(qGreen), mix(qBlue), mix(qAlpha));
            }
        }
        return to;
    };
    image = blur(blur(image, true), false);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 69); // compression level 3
    return png;
}

// Runs the blur on a pool thread; the lambda holds its own copy of the picture, so nothing is
// shared with the caller.
QCoro::Task<QByteArray> labSoften(QByteArray picture)
{
    QFuture<QByteArray> work = QtConcurrent::run([picture] { return labSoftenSync(picture); });
    co_return co_await std::move(work);
}

namespace {

// One variant of a row; a render that refuses the planes is done again
// without them, and the row renders without planes from then on.
QCoro::Task<QByteArray> renderForRow(PhotoLabMemory* memory, std::shared_ptr<PanelProcessing> processing,
                                     std::shared_ptr<LabRow> row, QByteArray bytes, LabSettings settings)
{
    // Read once per variant, so a second attempt uses the same size and colours as the first even
    // if a switch is changed in between.
    const bool fullSize = memory->fullSize, panelColours = memory->panelColours;
    std::optional<QString> refused;
    try {
        QCoro::Task<QByteArray> once = labPicture(processing, bytes, row->landscape, settings, row->faceRects,
                                                  row->planes, fullSize, panelColours);
        co_return co_await std::move(once);
    } catch (const std::exception& e) {
        // Without planes there is nothing to leave out, so the error goes on to labRenderRows(),
        // which writes it to the row.
        if (!row->planes)
            throw;
        // Only the text is kept here, since C++ does not allow co_await inside a catch handler;
        // the second attempt has to follow after the block.
        refused = errorText(e);
    }
    // Dropping the planes on the row makes its later variants render without them straight away.
    // An error in the second attempt is not caught here.
    row->planes.reset();
    row->maskNote = QStringLiteral("mask refused by the renderer, rendered without it — ") + *refused;
    QCoro::Task<QByteArray> again =
        labPicture(processing, bytes, row->landscape, settings, row->faceRects, std::nullopt, fullSize, panelColours);
    co_return co_await std::move(again);
}

// Fills one row from fetch to finished renders. The record may be null; it points into the
// analysis held by labRenderRows(), which waits for this task and so keeps it alive.
QCoro::Task<> renderOne(PhotoLabMemory* memory, LabRenderTools tools, DefaultEnhancements defaults,
                        LabSettings appDefaults, std::shared_ptr<LabRow> row, const Json* record, LabFetch fetch)
{
    QCoro::Task<std::optional<QByteArray>> fetching = fetch(row->photo);
    const std::optional<QByteArray> bytes = co_await std::move(fetching);
    if (!bytes) {
        row->error = kNoFetch;
        co_return;
    }
    row->original = *bytes;
    if (tools.detectFaces) {
        QCoro::Task<std::optional<FaceRects>> detecting = tools.detectFaces(*bytes);
        row->faceRects = co_await std::move(detecting);
    }
    // Orientation, masks and measuring use this converted copy, while the renderer is later given
    // the original bytes.
    QCoro::Task<QByteArray> converting = EinkAppProcessor::decodableForApp(*bytes);
    const QByteArray decodable = co_await std::move(converting);
    row->landscape = labIsLandscape(decodable);
    if (memory->segmentation && tools.masksFor) {
        QCoro::Task<SkinMasks> masking = tools.masksFor(decodable, row->photo.id);
        row->masks = co_await std::move(masking);
    }
    // The switch is read again after the waits above, so turning segmentation off while the masks
    // were being made still leaves the row without planes.
    labDecideMask(*row, memory->segmentation);
    // Announced before the slow part, so that the original and the mask note can be shown while
    // the variants are still to come.
    ++row->revision;
    memory->notify();

    const QByteArray skin = row->planes ? row->planes->skin : QByteArray();
    const int pw = row->planes ? row->planes->width : 0, ph = row->planes ? row->planes->height : 0;
    // The lambda takes copies, so the worker thread does not touch the row. Without planes it gets
    // an empty skin plane of size 0 x 0.
    QFuture<std::optional<PhotoMeasurement>> measuring =
        QtConcurrent::run([decodable, skin, pw, ph] { return measurePhotoBytes(decodable, skin, pw, ph); });
    // A failed measurement is noted as the row's error but does not end the work: the measured
    // variant is left out and the others are still rendered.
    const std::optional<PhotoMeasurement> measurement = co_await std::move(measuring);
    if (!measurement)
        row->error = kNoMeasure;

    // The order of these calls is the order of rendering: defaults, measured, pigment, model.
    row->setSettings(LabSource::defaults, appDefaults);
    const PhotoClass photoClass = labClassOf(record);
    std::optional<MeasuredTune> tune;
    if (measurement) {
        tune = tuneForPhoto(*measurement, photoClass);
        row->setSettings(LabSource::measured, LabSettings::fromMeasured(*tune, defaults));
    }
    std::optional<double> maskSkinShare;
    // The share is passed on only when a mask was found and its planes are in use; otherwise the
    // pigment signals are derived without it.
    if (row->masks && row->masks->state == SkinMaskState::mask && row->planes)
        maskSkinShare = row->masks->skinShare;
    const PigmentLook look = PigmentLook::of(PigmentSignals::derive(measurement, photoClass, maskSkinShare), tune);
    LabSettingsChanges gold;
    // Gold needs a hair plane to act on, so without one it is set to 0 whatever the memory's
    // slider says.
    gold.hairGolden = row->planes && row->planes->hair ? memory->hairGolden : 0.0;
    row->setSettings(LabSource::pigment, LabSettings::fromLook(look).copyWith(gold));
    if (std::optional<LabSettings> model = labModelSettings(labAnalysisOf(record), defaults))
        row->setSettings(LabSource::model, *model);
    ++row->revision;
    memory->notify();

    const auto sets = row->settings; // a rewrite may add to the row meanwhile
    // Walks the copy because adding to the row's own vector during a wait could move its elements
    // and invalidate the loop.
    for (const auto& [source, settings] : sets) {
        QCoro::Task<QByteArray> rendering = renderForRow(memory, tools.processing, row, *row->original, settings);
        QByteArray picture = co_await std::move(rendering);
        if (memory->paperLook) {
            QCoro::Task<QByteArray> softening = labSoften(picture);
            picture = co_await std::move(softening);
        }
        row->renders[source] = picture;
        ++row->revision;
        memory->notify();
    }
}

} // namespace

// Appends to memory->rows and counts up memory->done without resetting either, so a caller
// starting a new run must clear them first. Photos are handled strictly one at a time, in list
// order.
QCoro::Task<> labRenderRows(PhotoLabMemory* memory, LabRenderTools tools, DefaultEnhancements defaults,
                            QList<CloudPhoto> photos, Json analysis, LabFetch fetch)
{
    memory->total = int(photos.size());
    // Noted at the start for maskSettingsStale(), so a switch changed during the run shows up as a
    // difference.
    memory->renderedSegmentation = memory->segmentation;
    memory->renderedHairGolden = memory->hairGolden;
    memory->notify();
    const LabSettings appDefaults = labAppDefaults(defaults);
    for (const CloudPhoto& photo : photos) {
        auto row = std::make_shared<LabRow>();
        row->photo = photo;
        // The row is listed before its work begins, so a view can show it empty and fill it in as
        // its revision grows.
        memory->rows.append(row);
        memory->notify();
        const Json* record = analysis.is_object() && analysis.contains(photo.id.toStdString())
                                 ? &analysis.at(photo.id.toStdString())
                                 : nullptr;
        try {
            QCoro::Task<> rendering = renderOne(memory, tools, defaults, appDefaults, row, record, fetch);
            co_await std::move(rendering);
        } catch (const std::exception& e) {
            row->error = errorText(e);
        } catch (...) {
            row->error = QStringLiteral("unknown error");
        }
        // Reached after success and failure alike, so done ends up equal to total when done
        // started at 0.
        ++row->revision;
        ++memory->done;
        memory->notify();
    }
}

} // namespace tavelo
