/*
 * Loads the list of headless server releases and keeps at most one per platform.
 * fetchHeadlessReleases sends kFeedQuery, reads the answer and passes the parsed rows to
 * headlessReleasesFrom, which throws on rows of the wrong shape. The fetch catches that, logs it
 * and returns an empty list, so a caller sees no difference between a failure and an empty feed.
 */
#include "tavelo_desktop/services/updates/headless_releases.h"

#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSet>

#include <stdexcept>

namespace tavelo {

namespace {

// The descending order matters: headlessReleasesFrom keeps the first row of a platform and
// compares no dates or versions itself.
const QString kFeedQuery =
    QStringLiteral("/rest/v1/desktop_releases?select=version,platform,download_url,release_notes,created_at"
                   "&platform=in.(linux-headless,docker)&is_enabled=eq.true&order=created_at.desc");

// Text or null (missing counts as null); anything else fails the whole list.
QString optionalText(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::runtime_error(std::string("\"") + key + "\" is not text");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

bool isSafeContainerReference(const QString& reference)
{
    if (reference.isEmpty())
        return false;
    for (const QChar c : reference) {
        // Ranges are spelled out because QChar::isLetter would accept letters beyond ASCII.
        // repo/app:1.2 passes; a space, quote, semicolon or dollar sign does not.
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.'
                           || u == u'_' || u == u'-' || u == u'/' || u == u':' || u == u'@';
        if (!plain)
            return false;
    }
    return true;
}

QList<HeadlessRelease> headlessReleasesFrom(const Json& rows)
{
    if (!rows.is_array())
        throw std::runtime_error("the answer is not a list");
    QList<HeadlessRelease> releases;
    QSet<QString> seen;
    for (const Json& row : rows) {
        if (!row.is_object())
            throw std::runtime_error("a release row is not an object");
        const auto platform = row.find("platform");
        if (platform == row.end() || !platform->is_string())
            throw std::runtime_error("\"platform\" is not text");
        HeadlessRelease release;
        release.platform = QString::fromStdString(platform->get<std::string>());
        release.version = optionalText(row, "version");
        release.downloadUrl = optionalText(row, "download_url");
        optionalText(row, "release_notes"); // only its type matters
        // Comes after the type checks, so a malformed older row still fails the whole list.
        if (seen.contains(release.platform))
            continue;
        // Marked before the reference is checked: when the newest docker row is dropped, an older
        // one does not take its place.
        seen.insert(release.platform);
        // Its reference ends a command the user pastes into a shell.
        if (release.platform == QLatin1String("docker") && !isSafeContainerReference(release.downloadUrl))
            continue;
        releases.append(release);
    }
    return releases;
}

QCoro::Task<QList<HeadlessRelease>> fetchHeadlessReleases(std::shared_ptr<QNetworkAccessManager> nam,
                                                          CloudBackendSettings backend, int timeoutMs)
{
    // Client and settings arrive by value, so the coroutine holds its own while it waits.
    QNetworkRequest request(backend.url(kFeedQuery));
    backend.addRestHeaders(request);
    request.setTransferTimeout(timeoutMs);
    try {
        ReplyPtr reply(nam->get(request));
        const PeerAnswer answer = co_await readPeerAnswer(reply.get());
        if (!answer.whole())
            throw std::runtime_error(answer.errorText.toStdString());
        // Returned without a log line, unlike the failures that throw.
        if (answer.status != 200)
            co_return QList<HeadlessRelease>{};
        const std::optional<Json> body = parseJson(answer.body);
        if (!body)
            throw std::runtime_error("the answer is not JSON");
        co_return headlessReleasesFrom(*body);
    } catch (const std::exception& error) {
        logLine(QStringLiteral("ServerSettings"),
                QStringLiteral("Error loading headless releases: ") + QString::fromUtf8(error.what()));
    }
    co_return QList<HeadlessRelease>{};
}

} // namespace tavelo
