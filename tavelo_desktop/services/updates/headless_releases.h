#pragma once
// The headless photo server's downloads, from the cloud backend's release
// feed "desktop_releases": the newest release of each platform (its Linux
// build and its container image). Read by the server settings panel's
// deployment guide; nothing is kept between calls.

#include "tavelo_shared/services/cloud_backend_settings.h"
#include "tavelo_shared/util/json.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace tavelo {

struct HeadlessRelease {
    QString version;     // empty when the row has none
    QString platform;    // "linux-headless", "docker", …
    QString downloadUrl; // for "docker" the container image reference

    bool operator==(const HeadlessRelease&) const = default;
};

// Whether a container image reference may end a shell command: letters,
// digits and . _ - / : @ only, and not empty.
bool isSafeContainerReference(const QString& reference);

// The first (newest) row of each platform, in the order the platforms first
// appear. A container row whose reference is not safe counts as no row.
// Throws std::runtime_error when the rows are not a list of objects with a
// text "platform" and text or null "version", "download_url", "release_notes".
QList<HeadlessRelease> headlessReleasesFrom(const Json& rows);

// GET the feed; an answer other than 200 or any failure gives an empty list
// (failures are logged as "Error loading headless releases: " + the error).
QCoro::Task<QList<HeadlessRelease>> fetchHeadlessReleases(std::shared_ptr<QNetworkAccessManager> nam,
                                                          CloudBackendSettings backend, int timeoutMs = 10000);

} // namespace tavelo
