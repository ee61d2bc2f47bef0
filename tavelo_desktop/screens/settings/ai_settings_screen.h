#pragma once
// "AI Settings": the keys of the four AI services the application can use,
// each with a link to the page that hands it out and a "Test" that tries it
// against its service and stores all four keys when it works. Keys live in
// the credential store (AiCredentialsStore), never in the preferences. When
// the stored keys could not be read the page says so with "Try again", and a
// save writes only the keys typed, over what the keyring holds.
// Shown by the settings dialog in a 600 × 500 dialog (showAiSettingsDialog).

#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/services/ai_key_check.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoroTask>
#include <QMap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QDialog;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QScrollArea;

namespace tavelo {

class BusyButton;
class SecretNotKeptBanner;

struct AiSettingsOptions {
    AiServiceAddresses addresses;
    int testTimeoutMs = kAiKeyCheckTimeoutMs;
    // Opens a key page in the user's browser (QDesktopServices when unset).
    std::function<void(const QUrl&)> openUrl;
};

class AiSettingsScreen : public QWidget
{
    Q_OBJECT
public:
    explicit AiSettingsScreen(AiCredentialsStore credentials, AiSettingsOptions options = {},
                              QWidget* parent = nullptr);
    ~AiSettingsScreen() override;

    QLineEdit* keyField(AiService service) const;
    BusyButton* testButton(AiService service) const;
    QAction* visibilityAction(AiService service) const;
    BusyButton* saveButton() const { return _save; }
    // The status line under the sections, empty when none is shown.
    QString statusMessage() const;
    bool isLoaded() const { return _loaded; }
    // Says the stored keys could not be read, with "Try again"; hidden once they were.
    SecretNotKeptBanner* unreadBanner() const { return _unreadBanner; }

    // One service's "Test": tries the key in its field and, when the service
    // takes it, stores all four keys.
    QCoro::Task<> testKey(AiService service);
    // "Save API Keys".
    QCoro::Task<> saveCredentials();

signals:
    void loaded();

private:
    struct Section {
        QLineEdit* field = nullptr;
        QAction* visibility = nullptr;
        BusyButton* test = nullptr;
        bool shown = false;
        bool testing = false;
    };
    // What the fields hold, kept beyond the screen: a test that succeeds after
    // the screen has closed still stores the keys as they were left.
    struct Form {
        AiCredentials typed; // the fields
        AiCredentials shown; // what the fields were filled with from the store
        // The stored keys could not be read: a save writes only what was typed.
        bool storedUnread = false;
    };
    using Entered = std::shared_ptr<Form>;

    QWidget* buildSection(AiService service);
    QCoro::Task<> loadCredentials();
    static QCoro::Task<std::optional<QString>> storeEntered(QPointer<AiSettingsScreen> self, AiCredentialsStore store,
                                                            Entered entered);
    void setStatus(const QString& message);
    void redraw();
    // The fields the user has not changed show `stored`, which the store holds.
    void showStored(const AiCredentials& stored);

    AiCredentialsStore _credentials;
    AiSettingsOptions _options;
    std::shared_ptr<QNetworkAccessManager> _nam;
    Entered _entered;
    QMap<AiService, Section> _sections;
    bool _saving = false;
    bool _loaded = false;
    bool _loading = false;
    QString _status;
    bool _statusIsSaveFailure = false; // a later successful save takes it away
    QScrollArea* _scroll = nullptr;
    QLabel* _statusBox = nullptr;
    BusyButton* _save = nullptr;
    SecretNotKeptBanner* _unreadBanner = nullptr;
    Subscription _keyringOpened;
};

QDialog* showAiSettingsDialog(QWidget* parent, AiCredentialsStore credentials, AiSettingsOptions options = {});

} // namespace tavelo
