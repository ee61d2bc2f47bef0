#pragma once
// The photo lab bench page: sign in to the cloud photo library, pull a seeded
// sample of an album, and judge the processing variants of every photo on a
// contact sheet or in blind pairs; votes, flags, the votes ledger, the bench
// frame and the AI rewrite. A view of the process's lab memory: leaving the
// page and coming back finds everything as it was, and a run goes on while
// the page is away.

#include "tavelo_desktop/screens/benches/photo_lab.h"
#include "tavelo_desktop/services/frames/frame_manager.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace tavelo {

class AppServices;
class ThumbnailLoader;
class ToggleSwitch;
class LabPairsView;
class SecretNotKeptBanner;

class PhotoLabScreen : public QWidget
{
    Q_OBJECT
public:
    // The questions the page asks; tests answer them without dialogs.
    struct Seams {
        // The flag's note, or none when the user cancelled.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString title)> askFlagNote;
        std::function<QCoro::Task<bool>(QWidget* parent, QString title, QString body, QString confirm)> confirm;
    };
    static Seams applicationSeams();
    // The application's lab: the process's memory, segmenter and frame link.
    static PhotoLabServices applicationServices(AppServices& services);

    explicit PhotoLabScreen(PhotoLabServices services, QWidget* parent = nullptr);
    PhotoLabScreen(PhotoLabServices services, Seams seams, QWidget* parent = nullptr);
    ~PhotoLabScreen() override;

    PhotoLab& lab() const { return *_lab; }
    PhotoLabMemory& memory() const { return _lab->memory(); }
    // Shows the memory now (the page also does so on its own after every change).
    void refresh();
    bool inksMeasured() const { return _inksMeasured; }

    // What a user does from the page.
    QCoro::Task<> toggleFlag(std::shared_ptr<LabRow> row, std::optional<LabSource> source);
    QCoro::Task<> geminiAll();
    void openZoom(const QByteArray& picture, const QString& title, std::optional<QByteArray> against);

    // Texts and controls, for tests.
    QString statusText() const;
    QString flaggedChipText() const;
    QString countText() const;
    QStringList cellTitles() const;
    QString frameStripText() const;
    QString inksText() const;
    bool staleWarningShown() const;
    QWidget* signInBar() const { return _signInBar; }
    // What the keyring did not give, each with its "Try again": the stored
    // sign-in, the AI keys of a Gemini click, the bench frame's key.
    SecretNotKeptBanner* signInUnreadBanner() const { return _signInUnread; }
    SecretNotKeptBanner* aiKeysUnreadBanner() const { return _aiKeysUnread; }
    SecretNotKeptBanner* frameKeyUnreadBanner() const { return _frameKeyUnread; }
    QWidget* pullBar() const { return _pullBar; }
    QWidget* umkLine() const { return _umkLine; }
    QWidget* pairsView() const;
    QLineEdit* findField() const { return _find; }
    QPushButton* flaggedChip() const { return _flaggedChip; }
    ToggleSwitch* segmentationSwitch() const { return _switches[3]; }
    QSlider* hairGoldenSlider() const { return _hairGolden; }
    QProgressBar* progressBar() const { return _progress; }
    QLabel* emptySheetLabel() const { return _emptySheet; }

signals:
    void zoomOpened(QWidget* dialog);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUi();
    QWidget* buildHeader();
    QWidget* buildSignInBar();
    QWidget* buildPullBar();
    QWidget* buildUmkLine();
    QWidget* buildFrameStrip();
    QWidget* buildSheet();
    void scheduleRefresh();
    void refreshSheet();
    void refreshPairs();
    QWidget* buildSheetRow(const std::shared_ptr<LabRow>& row, int index);
    QWidget* buildCell(const std::shared_ptr<LabRow>& row, const QString& title, std::optional<LabSource> source,
                       const QString& subtitle, bool original);
    void showPicture(QLabel* label, const QString& key, const QByteArray& bytes, QSize box);
    void run(QCoro::Task<> task);

    std::shared_ptr<PhotoLab> _lab;
    Seams _seams;
    bool _inksMeasured = false;
    bool _refreshPending = false;
    ThumbnailLoader* _pictures = nullptr;
    QMultiHash<QString, QPointer<QLabel>> _pictureLabels;

    QPushButton* _viewToggle = nullptr;
    QPushButton* _geminiAllButton = nullptr;
    QPushButton* _saveVotes = nullptr;
    QPushButton* _signOut = nullptr;
    QWidget* _signInBar = nullptr;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _token = nullptr;
    QPushButton* _signIn = nullptr;
    QWidget* _pullBar = nullptr;
    QComboBox* _album = nullptr;
    QLineEdit* _umkPull = nullptr;
    QLineEdit* _count = nullptr;
    QLineEdit* _seed = nullptr;
    ToggleSwitch* _switches[4] = {};
    QSlider* _hairGolden = nullptr;
    QLabel* _hairGoldenValue = nullptr;
    QLabel* _stale = nullptr;
    QPushButton* _pull = nullptr;
    QPushButton* _clearCache = nullptr;
    QPushButton* _clearMasks = nullptr;
    QWidget* _umkLine = nullptr;
    QLineEdit* _umkSignedOut = nullptr;
    QPushButton* _reload = nullptr;
    QLabel* _tvIcon = nullptr;
    QLabel* _frameText = nullptr;
    QList<QPushButton*> _frameButtons;
    QLabel* _inks = nullptr;
    QLabel* _status = nullptr;
    SecretNotKeptBanner* _signInUnread = nullptr;
    SecretNotKeptBanner* _aiKeysUnread = nullptr;
    SecretNotKeptBanner* _frameKeyUnread = nullptr;
    Subscription _keyringOpened;
    QProgressBar* _progress = nullptr;
    QWidget* _sheet = nullptr; // the contact sheet; shown unless the blind pairs are
    QWidget* _sheetHeader = nullptr;
    QLineEdit* _find = nullptr;
    QPushButton* _flaggedChip = nullptr;
    QLabel* _count_ = nullptr;
    QLabel* _emptySheet = nullptr;
    QWidget* _rowsHolder = nullptr;
    QVBoxLayout* _rowsLayout = nullptr;
    QWidget* _sheetScroll = nullptr; // the rows; the page scrolls them
    // The row widgets shown, by row, with the revision they show.
    QList<std::pair<std::shared_ptr<LabRow>, std::pair<int, QWidget*>>> _rowWidgets;
    QPointer<LabPairsView> _pairs;
    Subscription _framesChanged;
    QWidget* _pairsHolder = nullptr;
};

} // namespace tavelo
