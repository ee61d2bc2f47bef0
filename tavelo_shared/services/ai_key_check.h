#pragma once
// Tries a key against its AI service with one harmless GET (list models,
// read the account) and reports what the service answered. The keys always
// travel in headers, never in an address. Used by the AI settings screen.

#include "tavelo_shared/util/run_addresses.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tavelo {

enum class AiService { openAi, gemini, replicate, comfyCloud };

// Where the services and the pages that hand out their keys live: settings,
// the real services by default.
struct AiServiceAddresses {
    // A run pointed elsewhere (--openai-address, --gemini-address) tests its keys there too.
    QUrl openAiApi = runAddress(RunAddress::openAi, QStringLiteral("https://api.openai.com"));
    QUrl geminiApi = runAddress(RunAddress::gemini, QStringLiteral("https://generativelanguage.googleapis.com"));
    QUrl replicateApi{QStringLiteral("https://api.replicate.com")};
    QUrl comfyCloudApi{QStringLiteral("https://cloud.comfy.org")};
    QUrl openAiKeyPage{QStringLiteral("https://platform.openai.com/api-keys")};
    QUrl geminiKeyPage{QStringLiteral("https://aistudio.google.com/app/apikey")};
    QUrl replicateKeyPage{QStringLiteral("https://replicate.com/account/api-tokens")};
    QUrl comfyCloudKeyPage{QStringLiteral("https://cloud.comfy.org")};

    QUrl api(AiService service) const;
    QUrl keyPage(AiService service) const;
};

struct AiKeyCheck {
    std::optional<int> status; // the service's answer
    QString error;             // why there was none ("No answer within 30000 ms", …)
};

inline constexpr int kAiKeyCheckTimeoutMs = 30000;

// Never throws. `key` is sent as given (the caller trims it).
QCoro::Task<AiKeyCheck> checkAiKey(std::shared_ptr<QNetworkAccessManager> nam, AiService service, QString key,
                                   AiServiceAddresses addresses, int timeoutMs = kAiKeyCheckTimeoutMs);

} // namespace tavelo
