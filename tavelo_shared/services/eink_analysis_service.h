#pragma once
// Asks the OpenAI chat-completions service how well one photo suits the
// six-ink panel and which sliders, white balance and crops it should get.
// The photo editor makes one per analysis; results are cached per object.

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace tavelo {

class EinkAnalysisService
{
public:
    static inline const QString defaultApiHost = QStringLiteral("https://api.openai.com");
    static constexpr int defaultTransferTimeoutMs = 120000;

    explicit EinkAnalysisService(AiCredentials credentials,
                                 QUrl apiHost = runAddress(RunAddress::openAi, defaultApiHost),
                                 int transferTimeoutMs = defaultTransferTimeoutMs);
    ~EinkAnalysisService();

    EinkAnalysisService(const EinkAnalysisService&) = delete;
    EinkAnalysisService& operator=(const EinkAnalysisService&) = delete;

    // A service over the keys the AI settings screen stored.
    static QCoro::Task<std::unique_ptr<EinkAnalysisService>>
    withStoredCredentials(QUrl apiHost = runAddress(RunAddress::openAi, defaultApiHost),
                          int transferTimeoutMs = defaultTransferTimeoutMs);

    bool isAvailable() const;

    // None on any failure (logged, and its reason kept for lastFailure());
    // never throws. Width and height, when both are given, add a crop
    // request to the prompt.
    QCoro::Task<std::optional<EinkAnalysis>> analyzeImage(QByteArray imageBytes, QString cacheKey,
                                                          std::optional<int> width = std::nullopt,
                                                          std::optional<int> height = std::nullopt);

    // Why the last analysis gave none, in words for the user; empty after
    // one that succeeded.
    QString lastFailure() const;

private:
    struct State;
    // Kept alive by every call in flight, so dropping the service mid-call is safe.
    std::shared_ptr<State> _state;

    struct Encoded {
        QString base64;
        QString error; // empty on success
    };
    static Encoded _resizeAndEncode(const QByteArray& imageBytes);
    static QString _buildAnalysisPrompt(std::optional<int> height, std::optional<int> width);
    static QCoro::Task<std::optional<EinkAnalysis>> _analyze(std::shared_ptr<State> state, QByteArray imageBytes,
                                                             QString cacheKey, std::optional<int> width,
                                                             std::optional<int> height);
};

} // namespace tavelo
