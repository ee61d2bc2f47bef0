/*
 * Sends HTTP requests to a frame and turns the answers into plain values. The endpoint methods go
 * through get, postJson, postEmpty or a multipart upload, and finish() reduces a reply to an
 * ApAnswer whose status is 0 unless the whole answer arrived. uploadFirmware reads its reply
 * itself, because there a status counts even when the body broke off. Failures reach the caller as
 * status 0, false or an empty optional, and JSON fields that are missing or of the wrong type fall
 * back or stay empty. Requests share only the network manager, and no order of calls is enforced
 * here.
 */
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include "tavelo_desktop/utils/frame_address.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace tavelo {
namespace {

// The most a frame's answer holds: its lists, schedules and thumbnails are a
// few kilobytes; anything past this is not a frame speaking.
constexpr qint64 kFrameAnswerLimit = 4LL * 1024 * 1024;

// Takes over the reply and holds it until the answer is read. An incomplete answer keeps the
// default status 0 and an empty body, so ok() is false even if the head said 200.
QCoro::Task<ApAnswer> finish(ReplyPtr reply)
{
    // The time-out bounds the whole exchange, so a frame that dribbles its
    // answer cannot hold us forever, and the cap what it may send.
    const PeerAnswer read = co_await readPeerAnswer(reply.get(), AnswerBounds{kFrameAnswerLimit});
    ApAnswer answer;
    // A 200 whose body broke off (the frame closed or stalled) is no answer.
    if (!read.whole()) {
        answer.error = read.errorText;
        // Only a passed deadline sets this; a refused or dropped connection leaves it false, with
        // the cause in the error text.
        answer.timedOut = read.end == PeerAnswer::End::late;
        co_return answer;
    }
    answer.status = read.status;
    answer.body = read.body;
    co_return answer;
}

std::optional<QString> stringAt(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Reads through double, so 120 and 120.0 are both accepted, while the string "120" counts as
// missing.
std::optional<int> intAt(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    // A figure no integer can hold reads as missing rather than as garbage.
    return wholePartAsInt(it->get<double>());
}

// A file name inside a quoted Content-Disposition value, as browsers encode it.
QString quotedFileName(const QString& name)
{
    // Of these three characters only the quote can come from uploadPanel, since isHeaderSafe has
    // already refused line breaks: a"b becomes a%22b. A percent sign is left as it is.
    QString out = name;
    out.replace(QLatin1Char('"'), QStringLiteral("%22"));
    out.replace(QLatin1Char('\r'), QStringLiteral("%0D"));
    out.replace(QLatin1Char('\n'), QStringLiteral("%0A"));
    return out;
}

} // namespace

// Accepts 0x20 to 0x7e, so tab, DEL and é are refused and toLatin1() on an accepted value loses
// nothing. An empty string passes; callers that need an identifier test for that separately.
bool isHeaderSafe(const QString& value)
{
    for (QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// Searches the raw text instead of parsing it, so the number is found even when the body is not
// valid JSON. The first match counts, at any nesting depth. A negative or quoted number does not
// match, and 12.5 reads as 12.
std::optional<qint64> findJsonInteger(const QByteArray& body, const QString& key)
{
    const QRegularExpression pattern(QStringLiteral("\"%1\"\\s*:\\s*(\\d+)").arg(QRegularExpression::escape(key)));
    const auto match = pattern.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // A run of digits too long for 64 bits sets ok to false and is reported as missing.
    const qint64 n = match.captured(1).toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Does not fail: a body that is no JSON object leaves json and the text fields empty, while the
// raw body is kept and the two numbers are still searched for in it.
TransferInfo TransferInfo::parse(const QByteArray& body)
{
    TransferInfo info;
    info.body = body;
    if (auto json = parseJson(body); json && json->is_object()) {
        info.json = *json;
        info.ssid = stringAt(*json, "ssid");
        info.displayModel = stringAt(*json, "display_model");
        info.currentImageId = stringAt(*json, "current_image_id");
    }
    info.binarySize = findJsonInteger(body, QStringLiteral("binary_size"));
    info.cacheCount = findJsonInteger(body, QStringLiteral("cache_count"));
    return info;
}

std::optional<QString> TransferInfo::panelModel() const
{
    // A model name outside the two known ones is not returned but falls through to the size: an
    // unknown name with binary_size 960000 gives kPanelModel13. An absent size equals neither
    // figure, so the result is then none.
    if (displayModel && (*displayModel == kPanelModel10 || *displayModel == kPanelModel13))
        return displayModel;
    if (binarySize == 1920000)
        return kPanelModel10;
    if (binarySize == 960000)
        return kPanelModel13;
    return std::nullopt;
}

// Each key falls back on its own, and anything but an object gives the fallback unchanged. With
// the defaults, {"wake_hour_start": 9} yields 9, 23 and 120. Ranges are not checked here.
FrameSchedule FrameSchedule::fromJson(const Json& object, const FrameSchedule& fallback)
{
    FrameSchedule s = fallback;
    if (!object.is_object())
        return s;
    s.wakeHourStart = intAt(object, "wake_hour_start").value_or(fallback.wakeHourStart);
    s.wakeHourEnd = intAt(object, "wake_hour_end").value_or(fallback.wakeHourEnd);
    s.updateIntervalMinutes = intAt(object, "update_interval_minutes").value_or(fallback.updateIntervalMinutes);
    return s;
}

Json FrameSchedule::toJson() const
{
    Json j = Json::object();
    j["wake_hour_start"] = wakeHourStart;
    j["wake_hour_end"] = wakeHourEnd;
    j["update_interval_minutes"] = updateIntervalMinutes;
    return j;
}

// Keeps the frame's order and any duplicates. A body that cannot be read gives the same empty list
// as a frame without images, so callers must check the HTTP status before this.
QList<FrameImageEntry> parseFrameImageList(const QByteArray& body)
{
    QList<FrameImageEntry> out;
    const auto json = parseJson(body);
    if (!json || !json->is_object())
        return out;
    auto list = json->find("images");
    if (list == json->end() || !list->is_array())
        return out;
    for (const Json& item : *list) {
        FrameImageEntry entry;
        if (item.is_string()) {
            entry.id = QString::fromStdString(item.get<std::string>());
        } else if (item.is_object()) {
            entry.id = stringAt(item, "image_id").value_or(stringAt(item, "id").value_or(QString()));
            auto t = item.find("has_thumbnail");
            // The type is tested before the value is read, so a number such as 1 or a null counts
            // as no thumbnail.
            entry.hasThumbnail = t != item.end() && t->is_boolean() && t->get<bool>();
        } else {
            // An item of another type is skipped alone; the entries after it are still read.
            continue;
        }
        // Trimming comes before the emptiness test, so an identifier made only of spaces is
        // dropped too.
        entry.id = entry.id.trimmed();
        if (!entry.id.isEmpty())
            out.append(entry);
    }
    return out;
}

const std::vector<std::pair<int, QString>>& frameArtStyles()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. The first value of each pair is the style number, -1 standing for Random.
    static const std::vector<std::pair<int, QString>> styles = {
        {-1, QStringLiteral("Random")},       {0, QStringLiteral("Fireworks")},
        {1, QStringLiteral("Starfield")},     {2, QStringLiteral("Flow Field")},
        {3, QStringLiteral("Ripples")},       {4, QStringLiteral("Cherry Blossoms")},
        {5, QStringLiteral("Mondrian")},      {6, QStringLiteral("Polka Dots")},
        {7, QStringLiteral("Chevron")},       {8, QStringLiteral("Tessellation")},
        {9, QStringLiteral("Constellation")}, {10, QStringLiteral("Jellyfish")},
        {11, QStringLiteral("Neon Agate")},   {12, QStringLiteral("Circuit Board")},
        {13, QStringLiteral("Robot Faces")},  {14, QStringLiteral("Pixel Bots")},
    };
    return styles;
}

// ---- Client ----

FrameApClient::FrameApClient(Key, QUrl baseUrl)
    : _baseUrl(baseUrl.isEmpty() ? frameAccessPointUrl() : std::move(baseUrl))
      // Released later: a request may finish (and this client go away) inside
      // the reply's own finished signal.
      ,
      _nam(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); })
{
}

// Gives up only this client's share of the network manager; a request still running holds its own.
FrameApClient::~FrameApClient() = default;

// Strips trailing slashes from the base and appends the text as given, so pathAndQuery must begin
// with a slash and already be percent-encoded. A base ending in "/" plus "/images" gives one
// slash, not two.
QUrl FrameApClient::url(const QString& pathAndQuery) const
{
    QString base = _baseUrl.toString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + pathAndQuery);
}

QCoro::Task<ApAnswer> FrameApClient::get(QString pathAndQuery, int timeoutMs)
{
    // This copy keeps the manager, and with it the reply, alive if the client is destroyed during
    // the wait. For the same reason no member is touched after the co_await.
    auto nam = _nam;
    QNetworkRequest request(url(pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    ReplyPtr reply(nam->get(request));
    ApAnswer answer = co_await finish(std::move(reply));
    co_return answer;
}

QCoro::Task<ApAnswer> FrameApClient::postJson(QString pathAndQuery, Json body, int timeoutMs)
{
    auto nam = _nam;
    QNetworkRequest request(url(pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    ReplyPtr reply(nam->post(request, dumpJsonBytes(body)));
    ApAnswer answer = co_await finish(std::move(reply));
    co_return answer;
}

// Posts an empty body, naming an image only in the header. The identifier is not checked here:
// callers pass it through isHeaderSafe first, as deleteImage and pinImage do.
QCoro::Task<ApAnswer> FrameApClient::postEmpty(QString pathAndQuery, int timeoutMs, QByteArray imageId)
{
    auto nam = _nam;
    QNetworkRequest request(url(pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    // Set explicitly because Qt otherwise warns about a POST without a content type and labels it
    // as form data.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    if (!imageId.isEmpty())
        request.setRawHeader("X-Image-ID", imageId);
    ReplyPtr reply(nam->post(request, QByteArray()));
    ApAnswer answer = co_await finish(std::move(reply));
    co_return answer;
}

// None means that no 200 came. A 200 with an unreadable body still gives a TransferInfo, with its
// fields empty.
QCoro::Task<std::optional<TransferInfo>> FrameApClient::transferInfo(int timeoutMs)
{
    const ApAnswer answer = co_await get(QStringLiteral("/transfer_info"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    co_return TransferInfo::parse(answer.body);
}

QCoro::Task<ApAnswer> FrameApClient::uploadPanel(PanelUpload upload, int timeoutMs)
{
    // An identifier that could break the request's headers is never sent.
    if (upload.imageId.isEmpty() || !isHeaderSafe(upload.imageId) || !isHeaderSafe(upload.orientation)
        || (upload.thumbnail && !isHeaderSafe(*upload.thumbnail))) {
        // Nothing was sent in this case. Status 0 makes it look like a missing answer, so only the
        // error text tells the two apart.
        co_return ApAnswer{0, {}, QStringLiteral("invalid image identifier or header value")};
    }
    auto nam = _nam;
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    // One arg() call fills the name in, so a %22 inside it is not taken for another place marker.
    // The X-Image-ID header below carries the identifier unescaped.
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"file\"; filename=\"%1.bin\"").arg(quotedFileName(upload.imageId)));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    part.setBody(upload.bytes);
    multipart->append(part);

    QNetworkRequest request(url(QStringLiteral("/upload")));
    request.setTransferTimeout(timeoutMs);
    request.setRawHeader("X-Image-ID", upload.imageId.toLatin1());
    if (!upload.orientation.isEmpty())
        request.setRawHeader("X-Orientation", upload.orientation.toLatin1());
    if (upload.thumbnail && !upload.thumbnail->isEmpty())
        request.setRawHeader("X-Thumbnail", upload.thumbnail->toLatin1());
    ReplyPtr reply(nam->post(request, multipart));
    // post() does not take ownership, and the multipart must last as long as the upload reads from
    // it. As a child of the reply it is freed together with it.
    multipart->setParent(reply.get());
    ApAnswer answer = co_await finish(std::move(reply));
    co_return answer;
}

// The answer is dropped, so the caller cannot learn from this whether the frame heard the request.
QCoro::Task<void> FrameApClient::abortTransfer(int timeoutMs)
{
    co_await get(QStringLiteral("/abort_transfer"), timeoutMs);
}

QCoro::Task<bool> FrameApClient::setTime(QDateTime localNow, int timeoutMs)
{
    Json body = Json::object();
    // The timestamp is the same instant whatever zone localNow is in; only the offset, in seconds,
    // carries the zone. For 12:00 at UTC+2 the frame gets the timestamp of 10:00 UTC and an offset
    // of 7200.
    body["timestamp"] = localNow.toSecsSinceEpoch();
    body["timezone_offset"] = localNow.offsetFromUtc();
    const ApAnswer answer = co_await postJson(QStringLiteral("/set_time"), body, timeoutMs);
    co_return answer.ok();
}

QCoro::Task<std::optional<QString>> FrameApClient::firmwareVersion(int timeoutMs)
{
    const ApAnswer answer = co_await get(QStringLiteral("/firmware_status"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    const auto json = parseJson(answer.body);
    if (!json || !json->is_object())
        co_return std::nullopt;
    const auto version = stringAt(*json, "firmware_version");
    if (!version || version->trimmed().isEmpty())
        co_return std::nullopt;
    co_return version->trimmed();
}

// The checksum and model are sent as the caller gave them; neither is compared with the bytes
// here. The size header counts the image alone, without the multipart wrapping.
QCoro::Task<FirmwareAnswer> FrameApClient::uploadFirmware(QByteArray bytes, QString sha256Hex, QString model,
                                                          int timeoutMs)
{
    FirmwareAnswer out;
    if (!isHeaderSafe(sha256Hex) || !isHeaderSafe(model)) {
        out.error = QStringLiteral("invalid header value");
        co_return out;
    }
    auto nam = _nam;
    QNetworkRequest request(url(QStringLiteral("/upload_firmware")));
    request.setRawHeader("X-Firmware-Size", QByteArray::number(bytes.size()));
    request.setRawHeader("X-Firmware-Checksum", sha256Hex.toLatin1());
    request.setRawHeader("X-Firmware-Model", model.toLatin1());
    request.setTransferTimeout(timeoutMs);

    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"firmware\"; filename=\"firmware.bin\""));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    part.setBody(bytes);
    multipart->append(part);

    ReplyPtr reply(nam->post(request, multipart));
    multipart->setParent(reply.get());
    // Whether the whole body went out: the HTTP stack resends a request whose
    // connection dropped, and that second try then meets a frame that is
    // already restarting.
    auto fullySent = std::make_shared<bool>(false);
    // Connected before the wait, since the signal fires during it. The flag is only ever set, so a
    // resend that counts from zero again does not clear it. The test on total ignores reports that
    // carry no known size.
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), [fullySent](qint64 sent, qint64 total) {
        if (total > 0 && sent >= total)
            *fullySent = true;
    });
    // Not read through finish(), which would turn a status with a broken body into status 0.
    const PeerAnswer read = co_await readPeerAnswer(reply.get(), AnswerBounds{kFrameAnswerLimit});
    // Filled in before the failure branch, so a caller who got no answer can still tell whether
    // the image had gone out completely.
    out.fullySent = *fullySent;
    // A head that came is the frame's answer even when the frame restarted
    // during its body; one past its cap or deadline is not.
    if (read.status == 0 || read.end == PeerAnswer::End::tooLarge || read.end == PeerAnswer::End::late) {
        out.networkError =
            static_cast<int>(read.end == PeerAnswer::End::tooLarge ? QNetworkReply::UnknownNetworkError : read.error);
        out.error = read.errorText;
        co_return out;
    }
    // Means only that a status came back: a 400 also counts as answered, so callers must look at
    // status as well.
    out.answered = true;
    out.status = read.status;
    out.body = read.body;
    co_return out;
}

QCoro::Task<ApAnswer> FrameApClient::provision(QString frameId, QString umk, int timeoutMs)
{
    Json body = Json::object();
    body["frame_id"] = frameId.toStdString();
    body["umk"] = umk.toStdString();
    body["offline_mode"] = true;
    ApAnswer answer = co_await postJson(QStringLiteral("/api/provision"), body, timeoutMs);
    co_return answer;
}

// The values travel as UTF-8 in the JSON body, so they need no isHeaderSafe check and a network
// name may hold any characters. Progress in joining that network is asked for separately, with
// configureStatus.
QCoro::Task<ApAnswer> FrameApClient::configure(QString ssid, QString password, QString serverUrl, int timeoutMs)
{
    Json body = Json::object();
    body["ssid"] = ssid.toStdString();
    body["password"] = password.toStdString();
    body["local_server_url"] = serverUrl.toStdString();
    ApAnswer answer = co_await postJson(QStringLiteral("/api/configure"), body, timeoutMs);
    co_return answer;
}

QCoro::Task<ApAnswer> FrameApClient::configureStatus(int timeoutMs)
{
    ApAnswer answer = co_await get(QStringLiteral("/api/configure/status"), timeoutMs);
    co_return answer;
}

QCoro::Task<ApAnswer> FrameApClient::confirmConfiguration(int timeoutMs)
{
    ApAnswer answer = co_await postEmpty(QStringLiteral("/api/configure/confirm"), timeoutMs);
    co_return answer;
}

// None means no 200. A 200 whose body cannot be read gives the default schedule, which looks the
// same as a frame that reports those values.
QCoro::Task<std::optional<FrameSchedule>> FrameApClient::schedule(int timeoutMs)
{
    const ApAnswer answer = co_await get(QStringLiteral("/schedule"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    const auto json = parseJson(answer.body);
    co_return FrameSchedule::fromJson(json ? *json : Json::object());
}

QCoro::Task<ScheduleResult> FrameApClient::setSchedule(FrameSchedule schedule, int timeoutMs)
{
    const ApAnswer answer = co_await postJson(QStringLiteral("/schedule"), schedule.toJson(), timeoutMs);
    ScheduleResult result;
    // Every 400 is taken to mean a too short interval; any other status but 200 leaves the outcome
    // at failed.
    if (answer.status == 400) {
        result.outcome = ScheduleResult::Outcome::intervalTooShort;
    } else if (answer.ok()) {
        result.outcome = ScheduleResult::Outcome::applied;
        const auto json = parseJson(answer.body);
        // The schedule sent is the fallback, so an empty answer reports it as applied. If 30
        // minutes were sent and the frame answers 60, the result says 60.
        result.schedule = FrameSchedule::fromJson(json ? *json : Json::object(), schedule);
    }
    co_return result;
}

QCoro::Task<std::optional<CommandStatus>> FrameApClient::commandStatus(int timeoutMs)
{
    const ApAnswer answer = co_await get(QStringLiteral("/command/status"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    const auto json = parseJson(answer.body);
    if (!json || !json->is_object())
        co_return std::nullopt;
    CommandStatus status;
    // An unreported battery stays empty, whereas a missing cache count becomes 0 and cannot be
    // told from an empty cache.
    status.batteryPercentage = intAt(*json, "battery_percentage");
    status.cacheCount = intAt(*json, "cache_count").value_or(0);
    co_return status;
}

QCoro::Task<bool> FrameApClient::deleteImage(QString imageId, int timeoutMs)
{
    // Without the emptiness test postEmpty would leave the header out, and the frame would get a
    // delete request that names no image.
    if (imageId.isEmpty() || !isHeaderSafe(imageId))
        co_return false;
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/command/delete"), timeoutMs, imageId.toLatin1());
    co_return answer.ok();
}

QCoro::Task<bool> FrameApClient::pinImage(QString imageId, int timeoutMs)
{
    if (imageId.isEmpty() || !isHeaderSafe(imageId))
        co_return false;
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/command/pin"), timeoutMs, imageId.toLatin1());
    co_return answer.ok();
}

QCoro::Task<bool> FrameApClient::showNext(int timeoutMs)
{
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/command/next"), timeoutMs);
    co_return answer.ok();
}

QCoro::Task<bool> FrameApClient::clearCache(int timeoutMs)
{
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/command/clear_cache"), timeoutMs);
    co_return answer.ok();
}

// The number is not checked against frameArtStyles(); -1 is sent as style_id=-1.
QCoro::Task<bool> FrameApClient::generateArt(int styleId, int timeoutMs)
{
    const QString path = QStringLiteral("/command/generate_art?style_id=%1").arg(styleId);
    const ApAnswer answer = co_await postEmpty(path, timeoutMs);
    co_return answer.ok();
}

QCoro::Task<bool> FrameApClient::testDisplay(QString color, int timeoutMs)
{
    // Only these three words get through, which is why the colour can join the query without
    // percent-encoding.
    if (color != QLatin1String("white") && color != QLatin1String("black") && color != QLatin1String("color_bar"))
        co_return false;
    const QString path = QStringLiteral("/command/test_display?color=") + color;
    const ApAnswer answer = co_await postEmpty(path, timeoutMs);
    co_return answer.ok();
}

// False says only that no 200 came back, not that the frame stayed up.
QCoro::Task<bool> FrameApClient::restart(int timeoutMs)
{
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/diag/restart"), timeoutMs);
    co_return answer.ok();
}

QCoro::Task<bool> FrameApClient::shutdown(int timeoutMs)
{
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/diag/shutdown"), timeoutMs);
    co_return answer.ok();
}

// None means the frame did not answer with 200; an empty list means it did, but no usable entry
// was found.
QCoro::Task<std::optional<QList<FrameImageEntry>>> FrameApClient::images(int timeoutMs)
{
    const ApAnswer answer = co_await get(QStringLiteral("/images"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    co_return parseFrameImageList(answer.body);
}

QCoro::Task<std::optional<QByteArray>> FrameApClient::thumbnail(QString imageId, int timeoutMs)
{
    // Percent-encoding lets any identifier be asked for without isHeaderSafe: a&b goes out as
    // a%26b and does not start a second parameter.
    const QString path = QStringLiteral("/thumb?id=") + QString::fromLatin1(QUrl::toPercentEncoding(imageId));
    const ApAnswer answer = co_await get(path, timeoutMs);
    if (!answer.ok() || answer.body.isEmpty())
        co_return std::nullopt;
    co_return answer.body;
}

QCoro::Task<std::optional<std::optional<int>>> FrameApClient::transferComplete(int timeoutMs)
{
    const ApAnswer answer = co_await postEmpty(QStringLiteral("/transfer_complete"), timeoutMs);
    if (!answer.ok())
        co_return std::nullopt;
    const auto json = parseJson(answer.body);
    std::optional<int> sleep;
    if (json && json->is_object())
        sleep = intAt(*json, "sleep_in_seconds");
    // The outer optional holds a value even when sleep is empty: {"sleep_in_seconds": 90} gives
    // 90, while {} gives an accepted end without a figure.
    co_return std::optional<std::optional<int>>(sleep);
}

} // namespace tavelo
