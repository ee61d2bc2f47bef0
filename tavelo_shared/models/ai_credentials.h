#pragma once
// The user's keys for the AI services. Secrets: kept in the SecretStore
// through AiCredentialsStore, never in the preference store or a log; the
// record's toString names services, never keys. Copy freely.

#include "tavelo_shared/util/json_fwd.h"

#include <QString>

#include <optional>

namespace tavelo {

struct AiCredentials {
    std::optional<QString> openaiApiKey{};
    std::optional<QString> geminiApiKey{};
    std::optional<QString> replicateApiKey{};
    std::optional<QString> comfyCloudApiKey{};

    // All four keys in order, absent ones as null.
    Json toJson() const;
    // Missing or null keys are absent; a non-text value throws JsonReadError.
    static AiCredentials fromJson(const Json& object);

    // Each key trimmed, an empty one made absent (what the settings screen stores).
    AiCredentials trimmed() const;

    // A key counts when present and not empty.
    bool hasOpenAi() const { return openaiApiKey && !openaiApiKey->isEmpty(); }
    bool hasGemini() const { return geminiApiKey && !geminiApiKey->isEmpty(); }
    bool hasComfyCloud() const { return comfyCloudApiKey && !comfyCloudApiKey->isEmpty(); }

    // "AiCredentials(OpenAI, Gemini)" or "AiCredentials(none)".
    QString toString() const;
};

} // namespace tavelo
