#pragma once
// Per-pixel skin and hair masks of one photo, as the segmentation program
// made them (or why there are none). Made by SkinSegmenter; copy freely.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace tavelo {

enum class SkinMaskState { mask, skipped, unavailable };

// Values of a skin plane.
inline constexpr char kMaskNothing = 0;
inline constexpr char kMaskSkin = 1;
inline constexpr char kMaskClothes = 3;

struct SkinMasks {
    SkinMaskState state = SkinMaskState::unavailable;
    QString reason;                      // why masks are missing or skipped; may be empty
    std::optional<QByteArray> skinPlane; // one byte per mask pixel: 0, 1 skin, 3 clothes
    std::optional<QByteArray> hairPlane; // 0 or 1, the skin plane's size
    int width = 0;
    int height = 0;
    double skinShare = 0;
    double hairShare = 0;
    double doubt = 0;

    static SkinMasks unavailable(QString reason);

    // The skin plane to render with: the plane itself for masks, an all-zero
    // plane of the mask size for a skipped photo (made once), else none.
    std::optional<QByteArray> renderSkinPlane() const;
    // The hair plane for masks; none otherwise.
    std::optional<QByteArray> renderHairPlane() const;
    // One line for the lab's rows: "mask 12.5% skin · 3.0% hair · doubt 0.10",
    // "mask SKIPPED · doubt 0.80 — pull off" or "no mask · <reason>".
    QString label() const;

private:
    // Shared between copies, so the zero plane is made once per result.
    std::shared_ptr<std::optional<QByteArray>> _zeroPlane = std::make_shared<std::optional<QByteArray>>();
};

} // namespace tavelo
