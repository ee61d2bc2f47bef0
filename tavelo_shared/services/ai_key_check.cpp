/*
 * Tries a key with a single GET: the service selects the address and the header that carries the
 * key, the request gets a timeout, and the outcome becomes either a status or an error text. The
 * status is passed on without judging it, so the caller decides what a refusal such as 401 means.
 */
#include "tavelo_shared/services/ai_key_check.h"

#include "tavelo_shared/util/json_post.h"
#include "tavelo_shared/util/peer_answer.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <exception>

namespace tavelo {

// There is no default case, so compilers that check enum switches can point out a service added
// without an address. A value outside the enum gets an empty URL.
QUrl AiServiceAddresses::api(AiService service) const
{
    switch (service) {
    case AiService::openAi: return openAiApi;
    case AiService::gemini: return geminiApi;
    case AiService::replicate: return replicateApi;
    case AiService::comfyCloud: return comfyCloudApi;
    }
    return {};
}

QUrl AiServiceAddresses::keyPage(AiService service) const
{
    switch (service) {
    case AiService::openAi: return openAiKeyPage;
    case AiService::gemini: return geminiKeyPage;
    case AiService::replicate: return replicateKeyPage;
    case AiService::comfyCloud: return comfyCloudKeyPage;
    }
    return {};
}

namespace {

// The header differs by service: OpenAI and Replicate take the key as a bearer token, Gemini and
// Comfy Cloud take it bare under a header name of their own.
QNetworkRequest keyRequest(AiService service, const QString& key, const AiServiceAddresses& addresses)
{
    const QByteArray bearer = "Bearer " + key.toUtf8();
    switch (service) {
    case AiService::openAi: {
        QNetworkRequest request(serviceEndpoint(addresses.openAiApi, QStringLiteral("/v1/models")));
        setSecretHeader(request, "Authorization", bearer);
        request.setRawHeader("Content-Type", "application/json");
        return request;
    }
    case AiService::gemini: {
        // The service also takes the key in the query; a header keeps it out
        // of addresses, logs and error texts, and "&" or "#" in it harmless.
        QNetworkRequest request(serviceEndpoint(addresses.geminiApi, QStringLiteral("/v1beta/models")));
        setSecretHeader(request, "x-goog-api-key", key.toUtf8());
        request.setRawHeader("Content-Type", "application/json");
        return request;
    }
    case AiService::replicate: {
        QNetworkRequest request(serviceEndpoint(addresses.replicateApi, QStringLiteral("/v1/account")));
        setSecretHeader(request, "Authorization", bearer);
        request.setRawHeader("Content-Type", "application/json");
        return request;
    }
    case AiService::comfyCloud: {
        QNetworkRequest request(serviceEndpoint(addresses.comfyCloudApi, QStringLiteral("/api/user")));
        setSecretHeader(request, "X-API-Key", key.toUtf8());
        return request;
    }
    }
    return QNetworkRequest{};
}

} // namespace

// The parameters are taken by value so that they live in the coroutine's frame across the wait,
// whatever the caller does with its own copies.
QCoro::Task<AiKeyCheck> checkAiKey(std::shared_ptr<QNetworkAccessManager> nam, AiService service, QString key,
                                   AiServiceAddresses addresses, int timeoutMs)
{
    QNetworkRequest request = keyRequest(service, key, addresses);
    // Qt counts this from the last bytes transferred, so it limits silence, not the total time.
    request.setTransferTimeout(timeoutMs);
    AiKeyCheck check;
    try {
        QCoro::Task<PostAnswer> asking = getAnswer(nam, request);
        const PostAnswer answer = co_await std::move(asking);
        // Reached only when getAnswer returns; if it throws, status stays empty and the error text
        // explains why.
        check.status = answer.status;
    } catch (const std::exception& error) {
        check.error = QString::fromUtf8(error.what());
    }
    co_return check;
}

} // namespace tavelo
