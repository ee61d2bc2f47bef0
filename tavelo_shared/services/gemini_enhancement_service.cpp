/*
 * Sends a photo with a long text prompt to Gemini's generateContent endpoint and returns the
 * picture found in the answer. enhanceImage passes the service's settings to _enhance, which stops
 * without a key, has the photo shrunk on a worker thread, posts the JSON and reads the first
 * candidate. Errors thrown along the way are caught there and become the message of an
 * EnhancementResult. Response bodies and exception texts have the key masked before they are
 * logged or returned.
 */
#include "tavelo_shared/services/gemini_enhancement_service.h"

#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/fast_resize.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/json_post.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavelo {

namespace {

const QString kComponent = QStringLiteral("GeminiEnhancement");
constexpr int kMaxSentSide = 2048;
constexpr int kJpegQuality = 92;
// Shared by two endings: a candidate without a picture, and an answer with neither candidates nor
// an error object.
const QString kNoImage = QStringLiteral("No image in response - model may not support image generation");

void log(const QString& message) { logLine(kComponent, message); }

EnhancementResult failure(const QString& message)
{
    EnhancementResult result;
    result.message = message;
    return result;
}

// What the request names the picture's type: PNG and WebP as they are, anything else as JPEG.
QString mimeTypeOf(const PhotoKind& kind)
{
    switch (kind.format()) {
    case PhotoFormat::png: return QStringLiteral("image/png");
    case PhotoFormat::webp: return QStringLiteral("image/webp");
    default: return QStringLiteral("image/jpeg");
    }
}

// The two fields belong together: shrinking turns a PNG into a JPEG, so the type has to change
// along with the bytes.
struct Sent {
    QByteArray bytes; // empty when the JPEG cannot be written
    QString mimeType;
};

// The bytes to send: photos above 2048 px on a side come down to 2048 as a
// JPEG, everything else (including what the codec cannot read) goes as given.
Sent preparedBytes(const QByteArray& imageBytes)
{
    const PhotoKind kind = PhotoKind::of(imageBytes);
    PhotoBytesReader photo(imageBytes, kind);
    const QImage decoded = photo.read();
    // Both sides must fit: 2048x2048 goes unchanged, 2049x100 is shrunk. A photo that cannot be
    // decoded is left for the service to accept or refuse.
    if (decoded.isNull() || (decoded.width() <= kMaxSentSide && decoded.height() <= kMaxSentSide))
        return Sent{imageBytes, mimeTypeOf(kind)};

    // One factor for both sides keeps the proportions: 4000x3000 gives 2048 / 4000 = 0.512 and so
    // 2048x1536. The minimum of 1 matters for thin strips: for 10000x2 the height comes to 0.41,
    // which would round to 0.
    const double factor = double(kMaxSentSide) / std::max(decoded.width(), decoded.height());
    const int width = std::max(1, static_cast<int>(std::lround(decoded.width() * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(decoded.height() * factor)));
    log(QStringLiteral("Resizing ") + QString::number(decoded.width()) + QLatin1Char('x')
        + QString::number(decoded.height()) + QStringLiteral(" → ") + QString::number(width) + QLatin1Char('x')
        + QString::number(height));

    const QImage rgb = decoded.convertToFormat(QImage::Format_RGB888);
    // The row stride is passed because QImage pads each line to a multiple of four bytes: a row of
    // 2049 pixels has 6147 bytes of color but takes 6148. Without it, each row would be read a
    // little further off than the one before.
    const EinkImage source = EinkImage::wrap(rgb.constBits(), static_cast<std::size_t>(rgb.sizeInBytes()), rgb.width(),
                                             rgb.height(), 3, static_cast<int>(rgb.bytesPerLine()));
    const EinkImage resized = copyResizeCubicFast(source, width, height);
    // This QImage constructor copies nothing and reads the memory of resized, which therefore has
    // to live until save() is done.
    const QImage out(resized.data(), resized.width(), resized.height(), resized.rowStride(), QImage::Format_RGB888);

    QBuffer output;
    output.open(QIODevice::WriteOnly);
    if (!out.save(&output, "JPG", kJpegQuality))
        return {};
    return Sent{output.data(), QStringLiteral("image/jpeg")};
}

} // namespace

// The manager is shared with running requests, and whoever lets go last deletes it. That may be a
// coroutine resumed from a signal of the manager's own reply, so the deleter uses deleteLater(),
// which waits for the event loop instead of destroying the manager in the middle of its own call.
GeminiEnhancementService::GeminiEnhancementService(AiCredentials credentials, QUrl apiHost, int transferTimeoutMs)
    : _credentials(std::move(credentials)), _apiHost(std::move(apiHost)), _transferTimeoutMs(transferTimeoutMs),
      _nam(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); })
{
}

GeminiEnhancementService::~GeminiEnhancementService() = default;

QCoro::Task<std::unique_ptr<GeminiEnhancementService>>
GeminiEnhancementService::withStoredCredentials(QUrl apiHost, int transferTimeoutMs)
{
    QCoro::Task<AiCredentials> loading = getAiCredentials();
    AiCredentials credentials = co_await std::move(loading);
    // The credentials are read once and kept in the service; enhanceImage uses that copy and does
    // not go back to the store.
    auto service =
        std::make_unique<GeminiEnhancementService>(std::move(credentials), std::move(apiHost), transferTimeoutMs);
    co_return service;
}

QCoro::Task<EnhancementResult> GeminiEnhancementService::enhanceImage(QByteArray imageBytes, QString orientation,
                                                                      std::optional<QString> customInstructions)
{
    // Credentials, host and timeout go over as copies and the manager as a shared pointer, so they
    // outlast this service if it is destroyed while a request is still running.
    return _enhance(_credentials, _apiHost, _transferTimeoutMs, _nam, std::move(imageBytes), std::move(orientation),
                    std::move(customInstructions));
}

// Builds the prompt in a fixed order: the default rules, the user's instructions if there are any,
// the output rule, then size, orientation and the content rule. The custom section speaks of the
// rules "above", so it has to stay behind them.
QString GeminiEnhancementService::_buildEnhancementPrompt(const std::optional<QString>& customInstructions,
                                                          const QString& sizeText, const QString& orientation)
{
    // The request carries its editing rules nowhere else, so a change of wording here changes the
    // pictures. Neighbouring literals join into one string: each line needs its own "\n", and a
    // literal without one, as in the pinks rule, runs on into the next.
    QString prompt = QStringLiteral(
        "CRITICAL: This is a REFERENCE-LOCKED edit. The input image is the GROUND TRUTH.\n"
        "Every pixel of the subject must match the reference exactly.\n"
        "You are applying tone curves ONLY - like Lightroom Auto, not image generation.\n"
        "If you cannot enhance without regenerating, return the original unchanged.\n"
        "\n"
        "PHOTO ADJUSTMENT ONLY - Do NOT regenerate or modify the image content.\n"
        "\n"
        "=== FACE PRESERVATION IS THE #1 PRIORITY ===\n"
        "FACES MUST BE IDENTICAL - This is non-negotiable:\n"
        "- Do NOT regenerate, redraw or re-imagine any face. Only adjust color and tone of the existing pixels.\n"
        "- Do NOT change facial structure, proportions or features.\n"
        "- Do NOT change the shape of eyes, nose or lips, or the jawline.\n"
        "- Do NOT change expressions, smiles or where anyone is looking.\n"
        "- Do NOT smooth skin beyond minimal noise reduction.\n"
        "- Keep every mole, freckle and wrinkle exactly where it is.\n"
        "- If a face looks \"improved\" or \"beautified\", you have FAILED.\n"
        "\n"
        "EXAMPLES OF WHAT TO AVOID:\n"
        "❌ Smoothing skin or removing texture\n"
        "❌ Changing eye color\n"
        "❌ Changing eye shape, size or openness\n"
        "❌ \"Opening\" eyes that are partly closed\n"
        "❌ Changing smiles or the shape of a mouth\n"
        "❌ Fixing blemishes, spots or scars\n"
        "❌ Relighting faces so that their defining shadows change\n"
        "❌ Making anyone look younger or thinner\n"
        "❌ Making anyone look \"better\" in any way\n"
        "\n"
        "WHAT IS ALLOWED ON FACES (and encouraged!):\n"
        "✅ More saturation of the colors already there\n"
        "✅ Uniform brightness and exposure adjustment\n"
        "✅ Lifting harsh cast shadows without changing skin texture\n"
        "✅ Heavy sharpening of faces, eyes and eyelashes\n"
        "✅ Sharper, more vivid eyes of the SAME color\n"
        "\n"
        "CRITICAL - PRESERVE EXACTLY:\n"
        "- Faces, expressions, poses and gaze must be pixel-identical to the original.\n"
        "- Background, objects and clothing stay exactly where they are.\n"
        "- This is tone mapping, not generation.\n"
        "- If you cannot make this edit without changing content, return the photo unchanged.\n"
        "\n"
        "APPLY EXTREME HDR TONE MAPPING (this will be displayed on e-ink, so go MUCH bolder than normal):\n"
        "- Push highlights to near-white.\n"
        "- Crush shadows to near-black.\n"
        "- Apply extreme local contrast so every detail stands out.\n"
        "- Lift cast shadows on faces, but NEVER lighten natural skin tone: deep and dark skin keeps its tone.\n"
        "- NEVER lighten the iris or the pupil.\n"
        "- Overall exposure should be bright and punchy.\n"
        "- The result should look over-processed by normal standards - that is correct for e-ink.\n"
        "\n"
        "MAKE COLORS POP (critical for e-ink):\n"
        "- Push every color to maximum vibrancy WITHOUT changing its hue.\n"
        "- The one exception: pinks and magentas move toward red, because the display has red ink and no "
        "magenta.\n"
        "  - Light pinks become warm coral.\n"
        "  - Hot pink becomes red.\n"
        "  - Magenta becomes red-orange.\n"
        "- Blue eyes, blue sky and blue sea at maximum saturation of the SAME hue.\n"
        "- Saturation boost: 30-50% for most colors, 50-70% for pinks/magentas specifically\n"
        "\n"
        "EYES (CRITICAL - preserve exactly, only sharpen):\n"
        "- NEVER open, close or reshape eyes.\n"
        "- Red-eye from a flash may be fixed.\n"
        "- Dark brown eyes stay dark brown - they are NOT shadows to be lifted.\n"
        "- Keep the iris texture and the catchlights.\n"
        "- Make the whites of the eyes bright, but not pure white.\n"
        "- Shadow lifting must exclude the iris.\n"
        "- Sharpen eyes, eyelashes and iris detail.\n"
        "\n"
        "SMILES AND TEETH (CRITICAL - preserve exactly):\n"
        "- Do NOT change smiles, mouths or the geometry of teeth.\n"
        "- Never add teeth and never close gaps.\n"
        "- Slight natural whitening and a subtle reduction of discoloration are allowed - not \"Hollywood "
        "perfect\".\n"
        "- Sharpen teeth.\n"
        "\n"
        "ALSO DO (apply to ENTIRE image including faces and eyes):\n"
        "- Heavy sharpening everywhere.\n"
        "- Strong noise reduction.\n"
        "- Push whites toward pure white and blacks toward pure black.\n"
        "- Apply the same sharpening to faces and eyes as to the rest of the image.\n"
        "\n"
        "ABSOLUTELY DO NOT (critical):\n"
        "- Do NOT shift any hue, except pinks and magentas toward red.\n"
        "- Do NOT change eye colors.\n"
        "- Do NOT apply color grading, tints, filters or color casts.\n"
        "- Do NOT warm or cool the image - keep the white balance.\n"
        "- Do NOT change the hue of skin or its baseline luminance.\n"
        "- Do NOT move, reshape, regenerate, add or remove anything.\n"
        "- Do NOT change where anyone is looking or their expression.\n"
        "\n"
        "COLOR PRESERVATION IS PARAMOUNT: Only adjust SATURATION and LUMINANCE. The HUE channel must remain "
        "UNTOUCHED.");
    // An empty text counts as no instructions, which avoids a section with empty quotes. A text of
    // blanks is not empty and does add the section.
    if (customInstructions && !customInstructions->isEmpty()) {
        prompt += QStringLiteral("\n=== USER'S CUSTOM INSTRUCTIONS ===\nThe user has requested: \"")
                  + *customInstructions
                  + QStringLiteral(
                      "\"\n"
                      "\n"
                      "Follow the user's instructions. If they explicitly ask to change something (faces, teeth, "
                      "eyes, skin, objects, colors, background, etc.), DO what they say - the user's explicit request "
                      "takes priority.\n"
                      "\n"
                      "For everything the user does NOT mention, continue applying ALL the default enhancement and "
                      "preservation rules above. The preservation guidelines exist to prevent YOU from making "
                      "unsolicited changes - not to block the user.\n"
                      "\n"
                      "After applying the user's changes, still apply the e-ink optimization (HDR tone mapping, "
                      "contrast boost, color vibrancy, sharpening) to the entire image unless the user says "
                      "otherwise.\n");
    }
    prompt += QStringLiteral(
        "\nOUTPUT: Return ONLY the single enhanced image. Do NOT create a side-by-side comparison. Do NOT split the "
        "image. Just one enhanced photo at the original dimensions.\n"
        "\n"
        "Goal: EXACT same photo with HDR-level dynamic range - like tone mapping in Lightroom with shadows +100, "
        "highlights -50, clarity +80. ");
    // The orientation appears as the caller spelled it, beside the size derived from it:
    // "landscape" gives "Output as 1600x1200 landscape image."
    prompt += QStringLiteral("Output as ") + sizeText + QLatin1Char(' ') + orientation
              + QStringLiteral(
                  " image. SAFETY REQUIREMENT: All output MUST be 100% kid-friendly. NEVER include alcohol, "
                  "champagne, wine, beer, liquor, drinking glasses with alcohol, bottles, cigarettes, smoking, drugs, "
                  "weapons, violence, blood, gore, nudity, or any adult content.");
    return prompt;
}

QCoro::Task<EnhancementResult> GeminiEnhancementService::_enhance(AiCredentials credentials, QUrl apiHost,
                                                                  int transferTimeoutMs,
                                                                  std::shared_ptr<QNetworkAccessManager> nam,
                                                                  QByteArray imageBytes, QString orientation,
                                                                  std::optional<QString> customInstructions)
{
    // Has to come first: the key is dereferenced right below, and without one no photo is decoded
    // and nothing is sent.
    if (!credentials.hasGemini()) {
        EnhancementResult noKey = failure(QStringLiteral("No Gemini API key configured"));
        co_return noKey;
    }
    const QString key = *credentials.geminiApiKey;
    // No log line or message may carry the key, whatever an error quotes.
    const auto redact = [key](QString text) { return text.replace(key, QStringLiteral("***")); };

    // Lives outside the try block because the catch blocks fill it too, and the co_return at the
    // very end delivers what they put in.
    EnhancementResult result;
    try {
        log(QStringLiteral("Starting AI enhancement..."));
        QElapsedTimer elapsed;
        elapsed.start();

        // Anything but "landscape", in whatever letter case, counts as portrait, an empty text
        // included. Size and ratio have to say the same: 1600x1200 is 4:3 and 1200x1600 is 3:4.
        const bool landscape = orientation.toLower() == QStringLiteral("landscape");
        const QString sizeText = landscape ? QStringLiteral("1600x1200") : QStringLiteral("1200x1600");
        const std::string aspect = landscape ? "4:3" : "3:4";
        const QString prompt = _buildEnhancementPrompt(customInstructions, sizeText, orientation);

        // Decoding and resizing a full photo is too slow for the event loop.
        QFuture<Sent> preparing = QtConcurrent::run([imageBytes] { return preparedBytes(imageBytes); });
        // The event loop goes on while the worker runs. The lambda took imageBytes by value, so
        // the worker holds its own share of the bytes and reads nothing from this coroutine's
        // frame.
        const Sent sent = co_await preparing;
        // Empty when the JPEG could not be written, but also when the caller passed no bytes at
        // all. Either way it ends before a request is spent.
        if (sent.bytes.isEmpty())
            throw std::runtime_error("Failed to encode image");

        // The body is one contents entry with two parts, first the prompt, then the picture. It is
        // filled from the inside out, because assigning a Json value copies it: a field added to
        // inlineData after it went into imagePart would not be sent.
        Json textPart = Json::object();
        textPart["text"] = prompt.toStdString();
        Json inlineData = Json::object();
        inlineData["mimeType"] = sent.mimeType.toStdString();
        // JSON cannot hold raw bytes. Base64 turns 3 bytes into 4 characters, so a photo of 3 MB
        // adds about 4 MB to the body, and several copies of it are in memory for a while.
        inlineData["data"] = sent.bytes.toBase64().toStdString();
        Json imagePart = Json::object();
        imagePart["inlineData"] = inlineData;
        Json parts = Json::array();
        parts.push_back(textPart);
        parts.push_back(imagePart);
        Json entry = Json::object();
        entry["parts"] = parts;
        Json contents = Json::array();
        contents.push_back(entry);
        // The shape is asked for twice, here as a ratio and in the prompt as a size. Both come
        // from the same landscape flag, so they cannot disagree.
        Json imageConfig = Json::object();
        imageConfig["aspectRatio"] = aspect;
        imageConfig["imageSize"] = "2K";
        // With text allowed beside the picture, the answer may hold parts without image data,
        // which the loop over the parts passes by.
        Json modalities = Json::array();
        modalities.push_back("TEXT");
        modalities.push_back("IMAGE");
        Json generationConfig = Json::object();
        generationConfig["responseModalities"] = modalities;
        // The lowest setting, for the least variation between runs, in keeping with a prompt that
        // asks for the same photo back.
        generationConfig["temperature"] = 0;
        generationConfig["imageConfig"] = imageConfig;
        Json body = Json::object();
        body["contents"] = contents;
        body["generationConfig"] = generationConfig;

        QNetworkRequest request(
            serviceEndpoint(apiHost, QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent")));
        // In a header, not the address, so no log or proxy ever sees it.
        // The key goes to the configured host only, never to where it redirects.
        setSecretHeader(request, "x-goog-api-key", key.toUtf8());
        // Qt counts this from the last bytes moved, not from the start, so a slow but steady
        // answer is not cut off. A value of 0 turns the limit off.
        request.setTransferTimeout(transferTimeoutMs);

        const QByteArray payload = dumpJsonBytes(body);
        QCoro::Task<PostAnswer> posting = postJson(nam, request, payload, kPictureAnswerLimit);
        const PostAnswer posted = co_await std::move(posting);
        const int status = posted.status;
        const QByteArray& responseBody = posted.body;
        // Tested before any parsing, so an error body of any format can go into the message as it
        // came, apart from the masked key. The log gets the status alone. Other 2xx codes end here
        // as well.
        if (status != 200) {
            log(QStringLiteral("❌ API error: ") + QString::number(status));
            result = failure(redact(QStringLiteral("API error: ") + QString::number(status) + QStringLiteral(" - ")
                                    + QString::fromUtf8(responseBody)));
            co_return result;
        }

        const std::optional<Json> parsed = parseJson(responseBody);
        // Text that does not parse is refused, and so is a valid array or bare value, since the
        // lookups below expect an object.
        if (!parsed || !parsed->is_object())
            throw std::runtime_error("Response is not a JSON object");
        const Json& answer = *parsed;
        const auto candidates = answer.find("candidates");
        // An empty candidates array is treated like a missing one and falls through to the error
        // object further down.
        if (candidates != answer.end() && candidates->is_array() && !candidates->empty()) {
            const Json& candidate = (*candidates)[0];
            const Json* partList = nullptr;
            // Each level is checked before it is indexed, because operator[] on a const Json
            // neither inserts nor checks a missing key. If a level is missing, partList stays null
            // and the finish reason decides the message.
            if (candidate.is_object() && candidate.contains("content") && candidate["content"].is_object()
                && candidate["content"].contains("parts") && candidate["content"]["parts"].is_array())
                partList = &candidate["content"]["parts"];
            if (partList) {
                for (const Json& part : *partList) {
                    if (!part.is_object())
                        continue;
                    const Json* data = nullptr;
                    // Both spellings of the field are accepted, the camel-case one first, and a
                    // null counts as absent. A part with neither, such as plain text, is skipped.
                    if (part.contains("inlineData") && !part["inlineData"].is_null())
                        data = &part["inlineData"];
                    else if (part.contains("inline_data") && !part["inline_data"].is_null())
                        data = &part["inline_data"];
                    if (!data)
                        continue;
                    // From here on the part claims to be a picture, so a defect in it ends the
                    // whole attempt; later parts are not tried.
                    if (!data->is_object() || !data->contains("data") || !(*data)["data"].is_string())
                        throw std::runtime_error("Image data is not text");
                    // With the abort option a stray character is an error. Qt's default would drop
                    // it and decode the rest into bytes that differ from those sent.
                    const auto decoding =
                        QByteArray::fromBase64Encoding(QByteArray::fromStdString((*data)["data"].get<std::string>()),
                                                       QByteArray::AbortOnBase64DecodingErrors);
                    if (!decoding)
                        throw std::runtime_error("Image data is not valid Base64");
                    const QByteArray image = decoding.decoded;
                    QBuffer buffer;
                    buffer.setData(image);
                    buffer.open(QIODevice::ReadOnly);
                    QImageReader reader(&buffer);
                    // The size usually comes from the picture's header, so the pixels need no full
                    // decoding. It is invalid when no image format of Qt recognises the bytes.
                    const QSize size = reader.size();
                    // A reply that is no picture must not become the photo's AI copy.
                    if (!size.isValid())
                        throw std::runtime_error("Returned image could not be decoded");
                    log(QStringLiteral("✅ Complete in ") + QString::number(elapsed.elapsed()) + QStringLiteral("ms, ")
                        + QString::number(image.size()) + QStringLiteral(" bytes, ") + QString::number(size.width())
                        + QLatin1Char('x') + QString::number(size.height()));
                    // The first picture wins and is returned byte for byte as received, without
                    // scaling it to the size the prompt asked for.
                    result.success = true;
                    result.imageBytes = image;
                    co_return result;
                }
                // Reached when no part held a picture; what the model answered instead is then the
                // best hint in the log.
                log(QStringLiteral("Response parts: ") + redact(QString::fromStdString(dumpJson(*partList))));
            }
            // Looked at after the parts, so a picture that arrives with an unusual finish reason
            // still counts as success. "STOP" is the normal end and explains nothing, so it gets
            // the general message below.
            if (candidate.is_object() && candidate.contains("finishReason") && candidate["finishReason"].is_string()
                && candidate["finishReason"].get<std::string>() != "STOP") {
                const QString reason = QString::fromStdString(candidate["finishReason"].get<std::string>());
                log(QStringLiteral("Finish reason: ") + reason);
                result = failure(QStringLiteral("Generation blocked: ") + reason);
                co_return result;
            }
            result = failure(kNoImage);
            co_return result;
        }

        // Without candidates, even an answer with status 200 may carry an error object.
        // {"error":{"message":"x"}} returns "x" and {"error":{}} returns "Unknown error", while
        // {"error":"x"} is no object and gets the no-image text.
        const auto error = answer.find("error");
        if (error == answer.end() || !error->is_object()) {
            log(QStringLiteral("No candidates in response: ") + redact(QString::fromUtf8(responseBody)));
            result = failure(kNoImage);
            co_return result;
        }
        const QString message = error->contains("message") && (*error)["message"].is_string()
                                    ? QString::fromStdString((*error)["message"].get<std::string>())
                                    : QStringLiteral("Unknown error");
        log(QStringLiteral("API error: ") + redact(message));
        result = failure(redact(message));
        co_return result;
    } catch (const std::exception& error) {
        // Takes in the errors thrown above as well as those that co_await passes on from the
        // posting task. The text may quote foreign content, so it is masked once, ahead of both
        // the log and the message.
        const QString text = redact(QString::fromUtf8(error.what()));
        log(QStringLiteral("❌ Enhancement failed: ") + text);
        result = failure(text);
    } catch (...) {
        // Something not derived from std::exception has no text to show. It is caught all the
        // same, so the awaiting caller gets a failed result here and not an exception.
        log(QStringLiteral("❌ Enhancement failed: unknown error"));
        result = failure(QStringLiteral("Unknown error"));
    }
    co_return result;
}

} // namespace tavelo
