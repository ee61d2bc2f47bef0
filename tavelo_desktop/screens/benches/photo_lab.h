#pragma once
// What the photo lab page does, without its widgets: sign-in and albums, the
// pull and the reload of the last run, votes, flags and the ledger, the bench
// frame and the AI rewrite. Every message goes to the memory's status line.
// The page makes one over the services it was given; each operation holds
// the lab (shared) until it ends, so a run started on the page goes on after
// the page has closed and keeps filling the process's lab memory.

#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/screens/benches/photo_lab_memory.h"
#include "tavelo_desktop/screens/benches/photo_lab_render.h"
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/services/ai_credentials_store.h"

#include <QCoroTask>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class Clock;
class DefaultEnhancementsService;
class DirectTransferService;
class FrameManager;
class PanelProcessing;

struct PhotoLabServices {
    FrameManager* frames = nullptr;
    PhotoLabMemory* memory = nullptr;
    const DefaultEnhancementsService* defaults = nullptr;
    LabRenderTools render;
    std::function<QCoro::Task<int>()> clearMasks;
    // Reads the measured inks into the processor; whether there were any.
    std::function<QCoro::Task<bool>()> applyInks;
    // The bench frame's link, made once in the process (kept in the memory).
    std::function<std::shared_ptr<DirectTransferService>()> transfer;
    std::function<QCoro::Task<WifiConnectResult>(QString ssid, QString password)> joinNetwork;
    std::function<QCoro::Task<WifiConnectResult>()> leaveNetwork;
    // Pauses between the checks after joining the frame's network.
    std::function<QCoro::Task<>(int ms)> wait;
    std::optional<AiCredentialsStore> credentials;
    QUrl geminiHost;
    const Clock* clock = nullptr;
    QString labFolder;                                 // the ledgers go to "<lab folder>/runs"
    QString frameHost = QStringLiteral("192.168.4.1"); // as the texts name it
};

// The mask half of a variant's subtitle.
QString labMaskPhrase(const LabRow& row, LabSource source);

class PhotoLab : public std::enable_shared_from_this<PhotoLab>
{
public:
    static constexpr int kFrameChecks = 10;
    static constexpr int kFrameCheckEveryMs = 2000;

    static std::shared_ptr<PhotoLab> make(PhotoLabServices services);

    PhotoLabMemory& memory() const { return *_s.memory; }
    const PhotoLabServices& services() const { return _s; }
    void say(const QString& text);
    // `text`, and on a line of its own what the frame's page would say of the bench frame's key.
    QString withKeyNotice(const QString& text) const;
    bool isSignedIn() const;

    // The page's first showing in the process: the stored sign-in and the flags.
    QCoro::Task<> startOnce();
    // The stored sign-in read again ("Try again" on it not read).
    QCoro::Task<> restoreSignIn();
    // The keyring opened: what it did not give before is taken now (the sign-in).
    QCoro::Task<> keyringOpened();
    // "Try again" on the AI keys not read: the Gemini click that needed them, again.
    QCoro::Task<> retryGemini();
    // Why the bench frame's key could not be read at its last visit; empty once it was.
    QString frameKeyUnread() const;
    // Each showing: the measured inks; true when there were any.
    QCoro::Task<bool> loadInks();

    std::optional<QByteArray> parsedUmk();
    QCoro::Task<> signIn();
    QCoro::Task<> signOut();
    // The album list; why it could not be loaded, for the status, or empty.
    QCoro::Task<QString> loadAlbums();
    QCoro::Task<> pull();
    QCoro::Task<> reloadLastRun();
    QCoro::Task<> clearCache();
    QCoro::Task<> clearMasks();

    QList<std::shared_ptr<LabRow>> pairRows() const;
    void vote(const QString& choice);
    void voteSide(bool left);
    bool isFlagged(const QString& id) const { return memory().flags.count(id) > 0; }
    QCoro::Task<> clearFlag(QString id);
    QCoro::Task<> setFlag(QString id, QString note, std::optional<LabSource> source);
    // The ledger's path, or none when it could not be written.
    std::optional<QString> exportLedger();

    // The bench frame's network name and password.
    std::optional<std::pair<QString, QString>> frameNetwork() const;
    QCoro::Task<bool> joinFrame();
    QCoro::Task<> checkFrame();
    QCoro::Task<> leaveFrame();
    QCoro::Task<> showOnFrame(std::shared_ptr<LabRow> row, LabSource source);
    QCoro::Task<> pushInkChart();

    // The stored AI keys, read once for a click however many photos it covers.
    QCoro::Task<AiCredentialsStore::Stored> credentials();
    QCoro::Task<> gemini(std::shared_ptr<LabRow> row);
    QList<std::shared_ptr<LabRow>> geminiCandidates() const;
    QCoro::Task<> geminiAll();

private:
    explicit PhotoLab(PhotoLabServices services) : _s(std::move(services)) {}
    void refreshRows();
    std::shared_ptr<DirectTransferService> transfer() const;
    QCoro::Task<bool> reachFrame();
    QCoro::Task<> renderRows(QList<CloudPhoto> photos, Json analysis, LabFetch fetch);
    // The AI rewrite of `rows` with the keys read once.
    QCoro::Task<> geminiRows(QList<std::shared_ptr<LabRow>> rows);
    QCoro::Task<> rewrite(std::shared_ptr<LabRow> row, AiCredentials keys);
    // The sign-in's state after a restore: said not read, or signed in with the albums.
    QCoro::Task<> afterRestore(bool sayWho);

    PhotoLabServices _s;
    std::optional<QString> _joinedNetwork;
};

} // namespace tavelo
