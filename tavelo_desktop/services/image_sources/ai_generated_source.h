#pragma once
// The image source whose pictures an AI image-generation service makes on
// demand from a prompt: one standing "Generate new image" entry and a short
// history of what it made. The main screen registers one with ImageSourceManager.

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/run_addresses.h"

#include <QUrl>

#include <memory>

namespace tavelo {

class KeptSecret;

enum class AIProvider { openai, midjourney, stability };

class AIGeneratedSource : public ImageSource
{
public:
    static constexpr int kHistoryLimit = 10;
    static inline const QString defaultApiHost = QStringLiteral("https://api.openai.com");
    static constexpr int defaultTransferTimeoutMs = 300000;

    struct Options {
        QUrl apiHost = runAddress(RunAddress::openAi, defaultApiHost);
        int transferTimeoutMs = defaultTransferTimeoutMs;
        Clock* clock = nullptr; // the system clock when null
    };

    AIGeneratedSource();
    explicit AIGeneratedSource(Options options);
    ~AIGeneratedSource() override;

    QString name() const override { return QStringLiteral("AI Generated"); }
    QString sourceType() const override { return QStringLiteral("ai_generated"); }
    QString description() const override;
    bool isConfigured() const override;

    // The standing entry, then the history, newest first.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    // A newly generated PNG for every entry (a history entry is not kept);
    // a picture with an address is downloaded instead. Throws ImageSourceError.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;

    // {"api_key", "prompt", "style", "size", "provider"}; the registry's saved
    // list drops the key, which belongs in the SecretStore.
    Json getConfig() const override;
    // A missing "api_key" empties the key; missing prompt, style, size or
    // provider keep theirs; an unknown provider name selects openai.
    QCoro::Task<> configure(Json settings) override;
    // Empties the key and the history.
    QCoro::Task<> disconnect() override;

    QString apiKey() const;
    // Whether the secret store holds the key in use: what the AI dialog shows
    // as saved. PhotoSourceSettings records what it reads and writes here.
    const KeptSecret& keyKept() const;
    KeptSecret& keyKept();
    QString prompt() const;
    QString style() const;
    QString size() const;
    AIProvider provider() const;
    QList<TaveloImageInfo> history() const;

private:
    struct State;
    // Shared with every request in flight, so the source may go away meanwhile.
    std::shared_ptr<State> _state;

    static QCoro::Task<QByteArray> _fetch(std::shared_ptr<State> state, TaveloImageInfo image);
    static QCoro::Task<QByteArray> _generateImage(std::shared_ptr<State> state);
    static QCoro::Task<QByteArray> _generateWithOpenAI(std::shared_ptr<State> state);
    [[noreturn]] static void _generateWithMidjourney();
    [[noreturn]] static void _generateWithStability();
};

QString aiProviderName(AIProvider provider);

} // namespace tavelo
