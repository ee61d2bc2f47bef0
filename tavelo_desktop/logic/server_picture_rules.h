#pragma once
// Decision rules of the in-app photo server that need no server state:
// which pictures a source configuration takes, the weighted pool, the
// rotation step, wake hours and the next update slot of a frame.

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace tavelo {

// A number in [0, bound); bound is at least 1.
using RandomInt = std::function<int(int bound)>;
RandomInt systemRandomInt();

// Whether `path` lies in `folder` or below it, whole path components only
// ("C:\Photos" takes "C:\Photos\2024\a.jpg", not "C:\Photos2\a.jpg").
// Either separator is accepted on both sides.
bool pathIsInFolder(const QString& path, const QString& folder);

// Whether a picture belongs to a frame's source configuration.
bool imageMatchesSource(const TaveloImageInfo& image, const FrameSourceConfig& config);

// How many pool entries a weight gives: round(weight × 10), 1 … 50.
int weightedPoolEntries(double weight);

// Index into `images` drawn from the weighted pool of `configs`; none when
// no entry can be built (empty list).
std::optional<int> weightedDraw(const QList<TaveloImageInfo>& images, const QList<FrameSourceConfig>& configs,
                                const RandomInt& random);

// The rotation's next index for a frame at `current` in a list of `n`,
// given the indexes the other frames hold and how many frames have one.
int rotationNextIndex(int n, int current, const QList<int>& otherIndexes, int framesWithIndex, const RandomInt& random);

// (first hour, last hour) of a frame's wake window and the reason word
// ("wakeTime/sleepTime", "activeHours"); none for the default 7–23.
std::optional<std::pair<std::pair<int, int>, QString>> frameWakeHours(const FrameConfig& frame);

// The next update slot after `now` for a frame with `intervalMinutes`.
QDateTime nextSlotTime(int intervalMinutes, const std::optional<FrameConfig>& record, const QDateTime& now);

// "/api/firmware?frame_id=…&display_model=…" with both values percent-encoded,
// so an identifier holding "&" or "#" cannot change the query.
QString firmwareDownloadUrl(const QString& frameId, const QString& panel);

} // namespace tavelo
