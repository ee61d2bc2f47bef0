#pragma once
// The dialog that connects the photo-library picker: sign-in in the browser,
// the service's picker page, waiting for the user's pick (checked every 3 s
// or by hand) and signing out. Opened by the "Google Photos" card of the
// Photos page; onComplete tells the page to save and refresh its sources.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavelo {

class GooglePhotosSource;
class Spinner;

class GooglePhotosDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kPollIntervalMs = 3000;

    struct Options {
        // Multiplies the poll's wait (tests run it at once).
        qreal timeScale = 1.0;
    };

    GooglePhotosDialog(std::shared_ptr<GooglePhotosSource> source, std::function<void()> onComplete,
                       QWidget* parent = nullptr);
    GooglePhotosDialog(std::shared_ptr<GooglePhotosSource> source, std::function<void()> onComplete, Options options,
                       QWidget* parent = nullptr);
    ~GooglePhotosDialog() override;

    bool isLoading() const { return _isLoading; }
    bool isWaitingForSelection() const { return _isWaitingForSelection; }
    bool isPolling() const { return _isPolling; }
    std::optional<QString> statusMessage() const { return _statusMessage; }
    int pollIntervalMs() const { return kPollIntervalMs; }

    // The main button of the current state ("Sign in with Google", "Select
    // Photos", "Change Photo Selection" or "Check Selection").
    QPushButton* mainButton() const { return _mainButton; }
    QPushButton* signOutButton() const { return _signOut; }

    QCoro::Task<> _checkPendingSession();
    QCoro::Task<> _startAuth();
    QCoro::Task<> _openPicker();
    QCoro::Task<> _checkSelection();
    QCoro::Task<> signOut();

    // Every way of closing stops the poll.
    void done(int result) override;

private:
    void _startPolling();
    void _stopPolling();
    QCoro::Task<> _pollForCompletion(quint64 generation);
    void imported();
    void rebuild();

    std::shared_ptr<GooglePhotosSource> _source;
    std::function<void()> _onComplete;
    Options _options;

    bool _isLoading = false;
    bool _isWaitingForSelection = false;
    std::optional<QString> _statusMessage;
    bool _isPolling = false;
    bool _closed = false;
    quint64 _pollGeneration = 0; // a cycle of an older poll stops at its next look
    QTimer _pollTimer;

    QWidget* _banner = nullptr;
    QLabel* _bannerText = nullptr;
    Spinner* _bannerSpinner = nullptr;
    QLabel* _bannerIcon = nullptr;
    QWidget* _signedOutView = nullptr;
    QWidget* _accountView = nullptr;
    QLabel* _accountName = nullptr;
    QLabel* _accountCount = nullptr;
    QLabel* _waitingNote = nullptr;
    QPushButton* _mainButton = nullptr;
    QPushButton* _signOut = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavelo
