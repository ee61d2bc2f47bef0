#pragma once
// What the generated-art page decides: seed paging, the status line's mark,
// when a finished status falls back to "Ready", and where a frame takes an
// upload.

#include <QString>
#include <QUrl>

#include <optional>

namespace tavelo {

struct FrameConfig;

inline constexpr int kArtVariantCount = 6;
inline constexpr int kArtMaxPreviousSeed = 9999;

// "Previous 6 seeds" stays within 0 … 9999; "Next 6 seeds" has no upper limit
// (short of the integer's end).
int previousSeedBase(int seedBase);
int nextSeedBase(int seedBase);
// "Seeds 0-5".
QString seedRangeText(int seedBase);

enum class StatusMark { success, failure, info };
// The icon shown beside a status, from the text's mark alone: "✓" success,
// "✗" failure, else information. A text telling both outcomes keeps its marks
// (statusShownText) and takes the information icon, so no mark shows twice.
StatusMark statusMark(const QString& status);
// A sent picture's "✓ …" becomes "Ready" after a while. A failure ("✗ …")
// says why nothing reached the frame: it stays until the next run or send,
// as on the other benches.
bool statusFallsBackToReady(const QString& status);

// "http://<localIP>" for a frame with a local address, else the access
// point; nothing when the stored address is not a plain host (and port).
std::optional<QUrl> artUploadBase(const FrameConfig& frame, const QUrl& accessPoint);

} // namespace tavelo
