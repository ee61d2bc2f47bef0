/*
 * Picks the skin and hair planes to render with, and the lab's one-line label, by the state of the
 * masks. A skipped photo may still carry its real skin plane, but rendering gets an all-zero one
 * instead.
 */
#include "tavelo_desktop/services/photo_lab/skin_masks.h"

namespace tavelo {

SkinMasks SkinMasks::unavailable(QString reason)
{
    SkinMasks masks;
    masks.state = SkinMaskState::unavailable;
    masks.reason = std::move(reason);
    return masks;
}

std::optional<QByteArray> SkinMasks::renderSkinPlane() const
{
    if (state == SkinMaskState::mask)
        return skinPlane;
    if (state != SkinMaskState::skipped)
        return std::nullopt;
    // The first call on any copy fills the plane for all copies. Width and height must be set by
    // then, as later calls reuse it.
    if (!*_zeroPlane)
        *_zeroPlane = QByteArray(qsizetype(width) * height, kMaskNothing);
    return *_zeroPlane;
}

std::optional<QByteArray> SkinMasks::renderHairPlane() const
{
    return state == SkinMaskState::mask ? hairPlane : std::nullopt;
}

QString SkinMasks::label() const
{
    switch (state) {
    case SkinMaskState::unavailable: return QStringLiteral("no mask · ") + reason;
    case SkinMaskState::skipped: return QStringLiteral("mask SKIPPED · doubt %1 — pull off").arg(doubt, 0, 'f', 2);
    case SkinMaskState::mask:
        return QStringLiteral("mask %1% skin · %2% hair · doubt %3")
            .arg(100 * skinShare, 0, 'f', 1)
            .arg(100 * hairShare, 0, 'f', 1)
            .arg(doubt, 0, 'f', 2);
    }
    return {};
}

} // namespace tavelo
