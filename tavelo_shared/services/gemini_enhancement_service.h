#pragma once
// Sends a photo to Google's Gemini image model with a fixed tone-and-colour
// prompt tuned for the six-ink panel and returns the edited picture. Made by
// the photo editor and the benches per use; nothing is kept between calls.

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tavelo {

// The outcome of one enhancement call.
struct EnhancementResult {
    bool success = false;
    std::optional<QByteArray> imageBytes{}; // as the service returned it, on success
    std::optional<QString> message{};       // why it failed
};

class GeminiEnhancementService
{
public:
    static inline const QString defaultApiHost = QStringLiteral("https://generativelanguage.googleapis.com");
    static inline const QString model = QStringLiteral("gemini-3-pro-image-preview");
    // Image generation can be silent for minutes before its answer starts.
    static constexpr int defaultTransferTimeoutMs = 300000;

    explicit GeminiEnhancementService(AiCredentials credentials,
                                      QUrl apiHost = runAddress(RunAddress::gemini, defaultApiHost),
                                      int transferTimeoutMs = defaultTransferTimeoutMs);
    ~GeminiEnhancementService();

    GeminiEnhancementService(const GeminiEnhancementService&) = delete;
    GeminiEnhancementService& operator=(const GeminiEnhancementService&) = delete;

    // A service over the keys the AI settings screen stored.
    static QCoro::Task<std::unique_ptr<GeminiEnhancementService>>
    withStoredCredentials(QUrl apiHost = runAddress(RunAddress::gemini, defaultApiHost),
                          int transferTimeoutMs = defaultTransferTimeoutMs);

    bool isAvailable() const { return _credentials.hasGemini(); }

    // Orientation "portrait" or "landscape" (any case). Never throws.
    QCoro::Task<EnhancementResult> enhanceImage(QByteArray imageBytes, QString orientation,
                                                std::optional<QString> customInstructions = std::nullopt);

private:
    AiCredentials _credentials;
    QUrl _apiHost;
    int _transferTimeoutMs = 0;
    // Shared with calls in flight, so dropping the service mid-call is safe.
    std::shared_ptr<QNetworkAccessManager> _nam;

    static QString _buildEnhancementPrompt(const std::optional<QString>& customInstructions, const QString& sizeText,
                                           const QString& orientation);
    static QCoro::Task<EnhancementResult> _enhance(AiCredentials credentials, QUrl apiHost, int transferTimeoutMs,
                                                   std::shared_ptr<QNetworkAccessManager> nam, QByteArray imageBytes,
                                                   QString orientation, std::optional<QString> customInstructions);
};

} // namespace tavelo
