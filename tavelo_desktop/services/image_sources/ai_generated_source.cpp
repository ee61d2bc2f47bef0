/*
 * Stores the picture settings, and turns a request for an image into either a download or a
 * freshly generated picture. A fetch passes through the key check, then branches on whether the
 * entry has a web address; without one, the selected provider decides what runs, and only the
 * OpenAI path produces bytes. Settings, network manager and history live in one shared state
 * object, which the request coroutines hold by shared pointer instead of using the source itself.
 * A key has to be configured before anything can be fetched. Failures found here are thrown as
 * ImageSourceError, and a generation reaches the history only after its picture has been decoded.
 */
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/json_post.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace tavelo {
namespace {

// Only the starting value: when settings lack a prompt, configure() falls back to the current
// prompt, not to this one.
const QString kDefaultPrompt = QStringLiteral("A serene landscape photograph, professional quality");

struct ProviderName {
    AIProvider provider;
    const char* name;
};

// Read in both directions, by aiProviderName() when saving and by configure() when loading. A
// provider missing here would be saved as "openai" and come back as that.
constexpr ProviderName kProviders[] = {
    {AIProvider::openai, "openai"},
    {AIProvider::midjourney, "midjourney"},
    {AIProvider::stability, "stability"},
};

} // namespace

QString aiProviderName(AIProvider provider)
{
    for (const ProviderName& entry : kProviders) {
        if (entry.provider == provider)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("openai");
}

// Outlives the source while a request still holds it. Code that resumes after a wait may therefore
// find settings that configure() or disconnect() has changed meanwhile.
struct AIGeneratedSource::State {
    Options options;
    Clock* clock = nullptr;
    std::shared_ptr<QNetworkAccessManager> nam;
    AIProvider provider = AIProvider::openai;
    QString apiKey;
    KeptSecret keyKept; // holds apiKey (none when empty)
    QString prompt = kDefaultPrompt;
    QString style = QStringLiteral("natural");
    QString size = QStringLiteral("1536x1024");
    QList<TaveloImageInfo> history; // newest first
};

AIGeneratedSource::AIGeneratedSource() : AIGeneratedSource(Options{}) {}

AIGeneratedSource::AIGeneratedSource(Options options) : _state(std::make_shared<State>())
{
    // Read before the options are moved from on the next line. The clock is not owned, so a
    // supplied one must outlive the source and any generation in flight.
    _state->clock = options.clock ? options.clock : &Clock::system();
    _state->options = std::move(options);
    // The last owner may be a coroutine resumed from within a network signal, so the manager is
    // deleted from the event loop and not in the middle of that call.
    _state->nam.reset(new QNetworkAccessManager, [](QNetworkAccessManager* nam) { nam->deleteLater(); });
}

AIGeneratedSource::~AIGeneratedSource() = default;

QString AIGeneratedSource::apiKey() const { return _state->apiKey; }
const KeptSecret& AIGeneratedSource::keyKept() const { return _state->keyKept; }
KeptSecret& AIGeneratedSource::keyKept() { return _state->keyKept; }
QString AIGeneratedSource::prompt() const { return _state->prompt; }
QString AIGeneratedSource::style() const { return _state->style; }
QString AIGeneratedSource::size() const { return _state->size; }
AIProvider AIGeneratedSource::provider() const { return _state->provider; }
QList<TaveloImageInfo> AIGeneratedSource::history() const { return _state->history; }

QString AIGeneratedSource::description() const
{
    if (_state->apiKey.isEmpty())
        return QStringLiteral("API key not set");
    switch (_state->provider) {
    case AIProvider::openai: return QStringLiteral("OpenAI GPT Image");
    case AIProvider::midjourney: return QStringLiteral("Midjourney (Beta)");
    case AIProvider::stability: return QStringLiteral("Stability AI");
    }
    // Reached only by a value outside the enum, since the switch handles its three enumerators.
    return {};
}

bool AIGeneratedSource::isConfigured() const { return !_state->apiKey.isEmpty(); }

QCoro::Task<QList<TaveloImageInfo>> AIGeneratedSource::getImages()
{
    TaveloImageInfo standing;
    standing.id = QStringLiteral("generate_new");
    standing.source = sourceType();
    standing.description = QStringLiteral("Generate new image");
    // Built as a new list, so the standing entry never enters the history or counts toward its
    // limit.
    QList<TaveloImageInfo> images{standing};
    images += _state->history;
    co_return images;
}

Json AIGeneratedSource::getConfig() const
{
    // Uses the field names configure() reads, so the object can be handed back to it. The history
    // is not part of it.
    Json config = Json::object();
    config["api_key"] = _state->apiKey.toStdString();
    config["prompt"] = _state->prompt.toStdString();
    config["style"] = _state->style.toStdString();
    config["size"] = _state->size.toStdString();
    config["provider"] = aiProviderName(_state->provider).toStdString();
    return config;
}

QCoro::Task<> AIGeneratedSource::configure(Json settings)
{
    State& state = *_state;
    state.apiKey = jsonQString(settings, "api_key");
    state.keyKept.hold(state.apiKey.isEmpty() ? std::nullopt : std::optional<QString>(state.apiKey));
    state.prompt = jsonQString(settings, "prompt", state.prompt);
    state.style = jsonQString(settings, "style", state.style);
    state.size = jsonQString(settings, "size", state.size);
    if (const std::optional<std::string> name = jsonOptString(settings, "provider")) {
        // Reset first, so a name that matches no table entry ends as openai: "stability" selects
        // stability, "other" leaves openai. Without a name the block is skipped and the provider
        // stays.
        state.provider = AIProvider::openai;
        for (const ProviderName& entry : kProviders) {
            if (*name == entry.name)
                state.provider = entry.provider;
        }
    }
    co_return;
}

QCoro::Task<> AIGeneratedSource::disconnect()
{
    _state->apiKey.clear();
    _state->keyKept.hold(std::nullopt);
    _state->history.clear();
    co_return;
}

QCoro::Task<QByteArray> AIGeneratedSource::fetchImageBytes(TaveloImageInfo image)
{
    // The coroutine gets its own reference to the state and never uses the source object, which
    // may be destroyed while the request runs.
    return _fetch(_state, std::move(image));
}

QCoro::Task<QByteArray> AIGeneratedSource::_fetch(std::shared_ptr<State> state, TaveloImageInfo image)
{
    // Applies to downloads too: an entry with an address is also refused while no key is set.
    if (state->apiKey.isEmpty())
        throw ImageSourceError(QStringLiteral("AI source not configured"));
    if (!image.remoteUrl) {
        auto generating = _generateImage(state);
        const QByteArray bytes = co_await generating;
        co_return bytes;
    }

    // Only web addresses: a listed address must not read local files.
    const QUrl address(*image.remoteUrl);
    if (address.scheme() != QLatin1String("http") && address.scheme() != QLatin1String("https"))
        throw ImageSourceError(QStringLiteral("Failed to fetch cached image"));
    QNetworkRequest request(address);
    request.setTransferTimeout(state->options.transferTimeoutMs);
    // Declared before the reply and so released after it: a manager owns the replies it creates
    // and must not go first.
    std::shared_ptr<QNetworkAccessManager> nam = state->nam;
    ReplyPtr reply(nam->get(request));
    // A body that broke off, ran out of time or passed the cap would pass for a whole picture.
    const PeerAnswer answer = co_await readPeerAnswer(reply.get(), AnswerBounds{kPictureAnswerLimit});
    if (!answer.ok())
        throw ImageSourceError(QStringLiteral("Failed to fetch cached image"));
    co_return answer.body;
}

QCoro::Task<QByteArray> AIGeneratedSource::_generateImage(std::shared_ptr<State> state)
{
    // The first two cases need no break because their calls are [[noreturn]] and leave by
    // throwing; only openai gets past the switch.
    switch (state->provider) {
    case AIProvider::midjourney: _generateWithMidjourney();
    case AIProvider::stability: _generateWithStability();
    case AIProvider::openai: break;
    }
    auto generating = _generateWithOpenAI(state);
    const QByteArray bytes = co_await generating;
    co_return bytes;
}

void AIGeneratedSource::_generateWithMidjourney()
{
    throw ImageSourceError(QStringLiteral(
        "Midjourney integration requires a third-party proxy API. Consider using useapi.net or similar service. "
        "Set API key and we can add support for your chosen provider."));
}

void AIGeneratedSource::_generateWithStability()
{
    throw ImageSourceError(
        QStringLiteral("Stability AI integration coming soon. API endpoint: "
                       "https://api.stability.ai/v1/generation/stable-diffusion-xl-1024-v1-0/text-to-image"));
}

QCoro::Task<QByteArray> AIGeneratedSource::_generateWithOpenAI(std::shared_ptr<State> state)
{
    // Taken now: the prompt or key may change while the picture is being made.
    const QString key = state->apiKey;
    const QString prompt = state->prompt;

    Json body = Json::object();
    body["model"] = "gpt-image-1";
    body["prompt"] = prompt.toStdString();
    body["n"] = 1;
    body["size"] = state->size.toStdString();
    body["quality"] = "high";
    body["output_format"] = "png";

    QNetworkRequest request(serviceEndpoint(state->options.apiHost, QStringLiteral("/v1/images/generations")));
    // The key goes to the configured host only, never to where it redirects.
    setSecretHeader(request, "Authorization", "Bearer " + key.toUtf8());
    request.setTransferTimeout(state->options.transferTimeoutMs);
    const QByteArray payload = dumpJsonBytes(body);

    // No key in any text that leaves this source.
    const auto redact = [&key](QString text) {
        // Replacing an empty string would insert the stars around every character, turning "ab"
        // into "***a***b***". The captured key is a local of the coroutine, so it stays valid
        // across the wait.
        if (!key.isEmpty())
            text.replace(key, QStringLiteral("***"));
        return text;
    };
    PostAnswer posted;
    try {
        QCoro::Task<PostAnswer> posting = postJson(state->nam, request, payload, kPictureAnswerLimit);
        posted = co_await std::move(posting);
    } catch (const std::exception& error) {
        // Wrapped so that callers meet a transport failure as the same exception type and prefix
        // as a refusal by the service.
        throw ImageSourceError(redact(QStringLiteral("GPT Image error: ") + QString::fromUtf8(error.what())));
    }
    const QByteArray& answer = posted.body;
    // Parsed before the status is checked, because both outcomes need it: a refusal for its
    // message, a success for its picture.
    const std::optional<Json> parsed = parseJson(answer);

    if (posted.status != 200) {
        // The service's own message when it gives one, else the whole answer.
        QString message = QString::fromUtf8(answer);
        // With key "abc", an answer {"error":{"message":"Bad key abc"}} becomes "GPT Image error:
        // Bad key ***". An answer of another shape keeps the raw text set above.
        if (parsed && parsed->is_object()) {
            const Json* error = jsonFind(*parsed, "error");
            if (error && error->is_object()) {
                if (const auto text = jsonOptString(*error, "message"))
                    message = QString::fromStdString(*text);
            }
        }
        throw ImageSourceError(redact(QStringLiteral("GPT Image error: ") + message));
    }

    QByteArray png;
    if (parsed) {
        const Json* data = jsonFind(*parsed, "data");
        // The emptiness test must precede front(), which is undefined on an empty array. One
        // picture was requested, so the first element is the one used.
        if (data && data->is_array() && !data->empty()) {
            if (const auto encoded = jsonOptString(data->front(), "b64_json"))
                png = QByteArray::fromBase64(QByteArray::fromStdString(*encoded));
        }
    }
    // Catches each way of ending without bytes: an unreadable answer, no data array, an empty one,
    // a missing field, or text that decodes to nothing.
    if (png.isEmpty())
        throw ImageSourceError(QStringLiteral("GPT Image error: the answer holds no picture"));

    const QDateTime now = state->clock->now();
    TaveloImageInfo entry;
    // Milliseconds since 1970 make the id, so a clock reading of 1700000000000 gives
    // "ai_1700000000000".
    entry.id = QStringLiteral("ai_") + QString::number(now.toMSecsSinceEpoch());
    entry.source = QStringLiteral("ai_generated");
    entry.createdAt = now;
    // The copy taken before the request, so the entry names the prompt that made this picture even
    // if the setting has changed since. No address is set, which is why fetching this entry
    // generates anew.
    entry.description = prompt;
    state->history.prepend(entry);
    // Newest entries go in front, so trimming from the back drops the oldest: with 10 kept, the
    // next makes 11 and the last one goes.
    while (state->history.size() > kHistoryLimit)
        state->history.removeLast();
    co_return png;
}

} // namespace tavelo
