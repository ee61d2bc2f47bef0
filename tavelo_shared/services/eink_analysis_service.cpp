/*
 * Turns one photo into a structured judgement from a vision model. The photo is shrunk to a small
 * JPEG on a worker thread, sent inline with a fixed prompt, and the JSON text inside the JSON
 * answer is parsed into an EinkAnalysis. The public call only forwards to a static coroutine that
 * shares State with the service, so credentials, network manager and cache stay valid while it is
 * suspended. The key check comes first, then the cache, and only then the costly work. Failures
 * end as an empty optional, with the reason left in State.
 */
#include "tavelo_shared/services/eink_analysis_service.h"

#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/json_post.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <cmath>
#include <map>
#include <stdexcept>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("EinkAnalysis");
constexpr int kSentLongSide = 512;
constexpr int kJpegQuality = 80;

void log(const QString& message) { logLine(kComponent, message); }

// Text of an exception for the log; the key never reaches one.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

} // namespace

// What a running analysis needs, kept apart from the service object so the coroutine can own a
// share of it. There is no lock: the worker thread gets only the image bytes and never touches
// this. The cache lives as long as the State, so a new service starts with an empty one.
struct EinkAnalysisService::State {
    AiCredentials credentials;
    QUrl apiHost;
    int transferTimeoutMs = 0;
    std::shared_ptr<QNetworkAccessManager> nam;
    std::map<QString, EinkAnalysis> cache;
    QString lastFailure;
};

EinkAnalysisService::EinkAnalysisService(AiCredentials credentials, QUrl apiHost, int transferTimeoutMs)
    : _state(std::make_shared<State>())
{
    _state->credentials = std::move(credentials);
    _state->apiHost = std::move(apiHost);
    _state->transferTimeoutMs = transferTimeoutMs;
    // The last share may be released by a coroutine that was resumed from one of this manager's
    // own replies. deleteLater puts the destruction off to the event loop instead of deleting the
    // manager in the middle of that call.
    _state->nam.reset(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); });
}

EinkAnalysisService::~EinkAnalysisService() = default;

// The credentials are read once and then fixed in the service; a key stored later takes effect
// only in a service made after it.
QCoro::Task<std::unique_ptr<EinkAnalysisService>> EinkAnalysisService::withStoredCredentials(QUrl apiHost,
                                                                                             int transferTimeoutMs)
{
    QCoro::Task<AiCredentials> loading = getAiCredentials();
    AiCredentials credentials = co_await std::move(loading);
    auto service = std::make_unique<EinkAnalysisService>(std::move(credentials), std::move(apiHost), transferTimeoutMs);
    co_return service;
}

// The same test _analyze makes first, so a false here means an analysis would end without any
// request.
bool EinkAnalysisService::isAvailable() const { return _state->credentials.hasOpenAi(); }

QString EinkAnalysisService::lastFailure() const { return _state->lastFailure; }

// Not a coroutine itself: it passes _state by value into the static one, whose frame then holds
// its own reference. Nothing reached through this object is used after the call returns.
QCoro::Task<std::optional<EinkAnalysis>> EinkAnalysisService::analyzeImage(QByteArray imageBytes, QString cacheKey,
                                                                           std::optional<int> width,
                                                                           std::optional<int> height)
{
    return _analyze(_state, std::move(imageBytes), std::move(cacheKey), width, height);
}

// Runs on a worker thread, so it works on its argument alone. The result holds either the base64
// text or an error, never both.
EinkAnalysisService::Encoded EinkAnalysisService::_resizeAndEncode(const QByteArray& imageBytes)
{
    PhotoBytesReader photo(imageBytes);
    const QImage image = photo.read();
    if (image.isNull())
        return {QString(), QStringLiteral("Failed to decode image")};

    // The long side becomes 512 and the other follows in proportion: 4000x3000 gives 3000 * 512 /
    // 4000 = 384, so 512x384. A square takes the else branch and becomes 512x512. The lower bound
    // of 1 matters for extreme strips: 3000x1 would round 0.17 down to a height of 0. Smaller
    // photos are enlarged, 256x128 to 512x256.
    int width = kSentLongSide;
    int height = kSentLongSide;
    if (image.width() > image.height())
        height = std::max(1, static_cast<int>(std::lround(double(image.height()) * kSentLongSide / image.width())));
    else
        width = std::max(1, static_cast<int>(std::lround(double(image.width()) * kSentLongSide / image.height())));
    // The ratio is already in the two sizes, so the scaler may ignore it. RGB888 drops an alpha
    // channel, which JPEG cannot hold.
    const QImage scaled = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                              .convertToFormat(QImage::Format_RGB888);

    QBuffer output;
    output.open(QIODevice::WriteOnly);
    if (!scaled.save(&output, "JPG", kJpegQuality))
        return {QString(), QStringLiteral("Failed to encode image")};
    return {QString::fromLatin1(output.data().toBase64()), QString()};
}

// Height comes before width here, the reverse of analyzeImage. Both have the same type, so the
// compiler will not notice a swapped call.
QString EinkAnalysisService::_buildAnalysisPrompt(std::optional<int> height, std::optional<int> width)
{
    // The template's outer brace stays open here; the last part of the prompt closes it, so that
    // the crop request can stand in between. The reply is handed to EinkAnalysis::fromJson, so a
    // field renamed in this text has to be checked against that reader.
    QString prompt = QStringLiteral(
        "Analyze this image for display on a 6-color e-ink photo frame.\n"
        "\n"
        "Respond with a JSON object containing:\n"
        "\n"
        "{\n"
        "  \"suitability_score\": 0-10 (how well suited for e-ink),\n"
        "  \"scene_type\": \"portrait\" | \"group\" | \"landscape\" | \"pet\" | \"object\" | \"text\" | \"art\" | \"unknown\",\n"
        "  \"has_faces\": true/false,\n"
        "  \"lighting_issues\": null or \"underexposed\" | \"overexposed\" | \"harsh_shadows\" | \"backlit\",\n"
        "  \"enhancement_suggestions\": [\"suggestion 1\", \"suggestion 2\", ...],\n"
        "  \"recommended_adjustments\": {\n"
        "    \"saturation\": -100 to 100 (0 = no change, positive = more vibrant),\n"
        "    \"contrast\": -100 to 100,\n"
        "    \"brightness\": -100 to 100,\n"
        "    \"clarity\": -100 to 100 (local contrast/pop),\n"
        "    \"sharpness\": -100 to 100,\n"
        "    \"highlights\": -100 to 100 (negative = recover blown highlights),\n"
        "    \"shadows\": -100 to 100 (positive = lift shadows),\n"
        "    \"warmth\": -100 to 100 (negative = cooler, positive = warmer),\n"
        "    \"blacks\": -100 to 100 (positive = crush blacks),\n"
        "    \"whites\": -100 to 100 (positive = push whites),\n"
        "    \"denoise\": 0 to 100 (noise reduction strength)\n"
        "  },\n"
        "  \"color_analysis\": {\n"
        "    \"detected_cast\": null or \"blue\" | \"yellow\" | \"green\" | \"magenta\",\n"
        "    \"white_balance_r\": 0.8-1.2 (RGB multiplier to correct cast),\n"
        "    \"white_balance_g\": 0.8-1.2,\n"
        "    \"white_balance_b\": 0.8-1.2,\n"
        "    \"gamma\": 0.8-1.5 (midtone adjustment, >1 = lift, <1 = darken),\n"
        "    \"apply_auto_levels\": true/false\n"
        "  }");
    // With only one of the two sizes the crop request is left out. Crops are asked for in percent
    // because the model sees the reduced picture: 25 percent is 128 pixels of a 512 wide copy and
    // 1000 pixels of a 4000 wide original.
    if (width && height) {
        prompt += QStringLiteral("\n"
                                 "Also suggest optimal crops for e-ink display:\n"
                                 "portrait_crop: Best crop for 3:4 aspect ratio (portrait frame)\n"
                                 "landscape_crop: Best crop for 4:3 aspect ratio (landscape frame)\n"
                                 "For each crop, provide:\n"
                                 "- x_percent, y_percent: Top-left corner as percentage of image (0-100)\n"
                                 "- width_percent, height_percent: Size as percentage of image\n"
                                 "- confidence: 0.0-1.0\n"
                                 "- reason: Brief explanation\n"
                                 "Original image is ")
                  + QString::number(*width) + QLatin1Char('x') + QString::number(*height) + QStringLiteral(" pixels.");
    }
    prompt += QStringLiteral(
        "\n"
        "}\n"
        "\n"
        "E-ink displays have limited colors (black, white, red, yellow, blue, green) and work best with:\n"
        "- High contrast\n"
        "- Vibrant but not oversaturated colors\n"
        "- Lifted shadows (dark areas become muddy)\n"
        "- Good sharpness (survives dithering)\n"
        "\n"
        "Be specific with slider recommendations based on what you see in this exact image.");
    return prompt;
}

// The arguments are taken by value so the coroutine frame owns them across each suspension. The
// steps inside the try block report trouble by throwing, and the handlers at the end turn that
// into an empty result.
QCoro::Task<std::optional<EinkAnalysis>> EinkAnalysisService::_analyze(std::shared_ptr<State> state,
                                                                       QByteArray imageBytes, QString cacheKey,
                                                                       std::optional<int> width,
                                                                       std::optional<int> height)
{
    // Must come first: the handlers below treat a non-empty text as a more exact reason set during
    // this call and keep it. It also leaves the reason empty after a cache hit.
    state->lastFailure.clear();
    if (!state->credentials.hasOpenAi()) {
        log(QStringLiteral("No OpenAI API key configured"));
        state->lastFailure = QStringLiteral("no OpenAI API key is set");
        co_return std::nullopt;
    }
    // The key alone decides a hit. Bytes, width and height are not compared, so the caller has to
    // use a different key for different content or a different request.
    if (const auto cached = state->cache.find(cacheKey); cached != state->cache.end()) {
        log(QStringLiteral("Cache hit for ") + cacheKey);
        std::optional<EinkAnalysis> hit = cached->second;
        co_return hit;
    }
    log(QStringLiteral("Starting GPT-4 Vision analysis..."));
    QElapsedTimer elapsed;
    elapsed.start();

    try {
        // Decoding a full photo is too slow for the event loop.
        // Failures come back as text: an exception would lose its message in the future.
        QFuture<Encoded> encoding = QtConcurrent::run([imageBytes] { return _resizeAndEncode(imageBytes); });
        const Encoded encoded = co_await encoding;
        // The user gets a plain reason while the technical text travels in the exception to the
        // log.
        if (!encoded.error.isEmpty()) {
            state->lastFailure = QStringLiteral("the photo could not be read");
            throw std::runtime_error(encoded.error.toStdString());
        }
        const QString& base64 = encoded.base64;
        const QString prompt = _buildAnalysisPrompt(height, width);

        // One user message with two parts, the prompt and then the picture. The picture travels
        // inside the request as a data URL, so no separate upload is needed.
        Json body = Json::object();
        body["model"] = "gpt-4o";
        Json textPart = Json::object();
        textPart["type"] = "text";
        textPart["text"] = prompt.toStdString();
        Json imageUrl = Json::object();
        imageUrl["url"] = "data:image/jpeg;base64," + base64.toStdString();
        imageUrl["detail"] = "low";
        Json imagePart = Json::object();
        imagePart["type"] = "image_url";
        imagePart["image_url"] = imageUrl;
        Json content = Json::array();
        content.push_back(textPart);
        content.push_back(imagePart);
        Json message = Json::object();
        message["role"] = "user";
        message["content"] = content;
        Json messages = Json::array();
        messages.push_back(message);
        body["messages"] = messages;
        // Caps the length of the answer. One cut off at this limit is incomplete JSON, which fails
        // the second parse below and ends as a failure.
        body["max_tokens"] = 1500;
        Json responseFormat = Json::object();
        responseFormat["type"] = "json_object";
        body["response_format"] = responseFormat;

        QNetworkRequest request(serviceEndpoint(state->apiHost, QStringLiteral("/v1/chat/completions")));
        // The key goes to the configured host only, never to where it redirects.
        setSecretHeader(request, "Authorization", "Bearer " + state->credentials.openaiApiKey->toUtf8());
        // Qt aborts the request when no data moves for this long; it is not a limit on the total
        // time.
        request.setTransferTimeout(state->transferTimeoutMs);

        const QByteArray payload = dumpJsonBytes(body);
        PostAnswer posted;
        try {
            QCoro::Task<PostAnswer> posting = postJson(state->nam, request, payload);
            posted = co_await std::move(posting);
        } catch (const std::exception& error) {
            // Rethrown so the outer handler logs it and ends the call; the reason set here
            // survives because that handler fills in only an empty one.
            state->lastFailure = QStringLiteral("the AI service could not be reached (%1)").arg(errorText(error));
            throw;
        }
        const int status = posted.status;
        const QByteArray& responseBody = posted.body;

        // contentValue points into parsed, so parsed has to be declared out here and stay
        // unchanged until the content has been read. A null pointer means there is no content,
        // whatever the status was.
        const Json* contentValue = nullptr;
        std::optional<Json> parsed;
        // Two kinds of bad answer are kept apart. Missing or null content leaves the pointer null
        // and is reported as no analysis, while a wrong shape, such as an empty "choices" list,
        // throws and is reported as unreadable.
        if (status == 200) {
            parsed = parseJson(responseBody);
            if (!parsed)
                throw std::runtime_error("Response is not JSON");
            // A null "choices" is as missing as an absent one: no content.
            if (parsed->is_object() && parsed->contains("choices") && !(*parsed)["choices"].is_null()) {
                const Json& choices = (*parsed)["choices"];
                if (!choices.is_array())
                    throw std::runtime_error("\"choices\" is not a list");
                if (choices.empty())
                    throw std::runtime_error("No element in \"choices\"");
                // Only the first choice is used. Each level is tested before it is indexed,
                // because looking up an absent key in a const Json is undefined behaviour.
                const Json& first = choices[0];
                if (first.is_object() && first.contains("message") && first["message"].is_object()
                    && first["message"].contains("content") && !first["message"]["content"].is_null())
                    contentValue = &first["message"]["content"];
            }
        }
        if (!contentValue) {
            log(QStringLiteral("❌ API error: ") + QString::number(status) + QStringLiteral(" - ")
                + QString::fromUtf8(responseBody));
            state->lastFailure = status == 200 ? QStringLiteral("the AI service sent no analysis")
                                               : QStringLiteral("the AI service answered with status %1").arg(status);
            co_return std::nullopt;
        }
        if (!contentValue->is_string())
            throw std::runtime_error("Answer content is not text");
        // The model's reply is JSON text held in a JSON string, hence a second parse after that of
        // the response itself.
        const std::optional<Json> answer = parseJson(contentValue->get<std::string>());
        if (!answer || !answer->is_object())
            throw std::runtime_error("Answer content is not a JSON object");
        EinkAnalysis analysis = EinkAnalysis::fromJson(*answer);
        // Only a finished analysis is stored, so a failed one can be tried again under the same
        // key.
        state->cache[cacheKey] = analysis;
        log(QStringLiteral("✅ Complete in ") + QString::number(elapsed.elapsed()) + QStringLiteral("ms: ")
            + analysis.toString());
        std::optional<EinkAnalysis> result = analysis;
        co_return result;
    } catch (const std::exception& error) {
        log(QStringLiteral("❌ Analysis failed: ") + errorText(error));
        // Catches the steps that set no reason of their own, for example: the AI service's answer
        // could not be read ("choices" is not a list).
        if (state->lastFailure.isEmpty())
            state->lastFailure = QStringLiteral("the AI service's answer could not be read (%1)").arg(errorText(error));
    } catch (...) {
        // Anything not derived from std::exception ends here, so it does not escape to the
        // awaiting caller.
        log(QStringLiteral("❌ Analysis failed: unknown error"));
        if (state->lastFailure.isEmpty())
            state->lastFailure = QStringLiteral("unknown error");
    }
    co_return std::nullopt;
}

} // namespace tavelo
