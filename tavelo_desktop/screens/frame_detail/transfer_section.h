#pragma once
// The "Transfer Image" card of a standalone frame's Photos tab: the library
// as a grid of tiles filtered by source, one photo sent with a tap or the
// hover "Send", several selected and sent as one batch, a running batch's
// status and its cancel, and picking photos or a folder when the library is
// empty. It owns no data: the screen hands it a model on every change and
// gets every user action back through a callback. Its only state of its own
// is which tile the mouse is over (the grid's).

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;

namespace tavelo {

class TransferSection : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kGap = 10;
    static constexpr int kMinColumns = 2;
    static constexpr int kMaxColumns = 10;
    static constexpr int kThumbnailWidth = 280; // tiles decode their files this wide

    struct Model {
        QList<TaveloImageInfo> images;       // the library, in the screen's order
        std::optional<QString> sourceFilter; // none: all; else a source type
        bool multiSelectMode = false;
        QList<TaveloImageInfo> selectedImages; // may hold photos the filter hides
        ConnectionMode connectionMode = ConnectionMode::unknown;
        double transferProgress = 0.0;                    // 0 to 1
        std::optional<TaveloImageInfo> transferringImage; // the photo being sent on its own
        bool isBatchTransferring = false;
        bool isCancelling = false;
        std::optional<QString> batchStatus;
        // The library has not counted its photos yet (start-up still listing
        // them): the card says so instead of offering to add photos.
        bool loading = false;
    };

    struct Actions {
        std::function<void()> onBrowseFiles;
        std::function<void()> onChoosePhotos;
        std::function<void()> onAddFolder;
        std::function<void()> onTransferSelected;
        // "Transfer All" before the screen has read the connection at all: the
        // screen reads it and hands the press back (transferSelectedOnceRead).
        std::function<void()> onTransferSelectedUnread;
        std::function<void(const TaveloImageInfo&)> onTransferImage;
        std::function<void(const TaveloImageInfo&)> onEditImage;
        std::function<void(const std::optional<QString>&)> onFilterChanged;
        std::function<void(bool)> onMultiSelectChanged;
        std::function<void(const TaveloImageInfo&)> onToggleSelection;
        std::function<void(const QList<TaveloImageInfo>&)> onSelectionChanged;
        std::function<void()> onCancelTransfer;
    };

    explicit TransferSection(Actions actions, QWidget* parent = nullptr);

    void setModel(Model model);
    const Model& model() const { return _model; }

    // The tiles; the screen gives it their pictures (`thumbnail`, `thumbnailFailed`).
    LocalPhotoGrid* grid() const { return _grid; }

    // "Transfer All" handed back once the connection is read: the send when
    // connected, else the connect-first notice.
    void transferSelectedOnceRead();

    // --- what the card derives from its model ---------------------------------
    bool isConnected() const { return _model.connectionMode == ConnectionMode::directTransfer; }
    QList<TaveloImageInfo> filteredImages() const;
    // floor((width + 10) / 160), from 2 to 10.
    static int columnsFor(int width);
    // A send's progress as the tile shows it: the percentage cut to a whole number.
    static QString percentText(double progress);

    // --- for tests ------------------------------------------------------------
    // The source tabs shown, as they read ("All (3)", ...), and the highlighted one (empty for none).
    QStringList tabTexts() const;
    QString highlightedTab() const;
    QPushButton* tab(const QString& label) const; // "All", "Local", "Google", "AI"
    QPushButton* selectButton() const { return _select; }
    QPushButton* selectAllButton() const { return _selectAll; }
    QPushButton* browseButton() const { return _browse; }
    QPushButton* transferAllButton() const { return _transferAll; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* choosePhotosButton() const { return _choose; }
    QPushButton* addFolderButton() const { return _addFolder; }
    QLabel* selectedCountLabel() const { return _selectedCount; }
    QWidget* emptyState() const { return _empty; }
    QWidget* statusBlock() const { return _status; }
    QLabel* statusText() const { return _statusText; }
    QProgressBar* statusBar() const { return _statusBar; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* _buildFilterRow();
    QWidget* _buildEmptyState();
    void _sayConnectFirst();
    void _fitGridHeight();
    std::optional<TaveloImageInfo> _photoAt(int row) const;

    Actions _actions;
    Model _model;

    QScrollArea* _tabStrip = nullptr;
    QList<QPushButton*> _tabs; // "All", "Local", "Google", "AI"
    QPushButton* _select = nullptr;
    QPushButton* _selectAll = nullptr;
    QPushButton* _browse = nullptr;
    QWidget* _rowEnd = nullptr; // the count, "Transfer All" and "Cancel Transfer"
    QLabel* _selectedCount = nullptr;
    QPushButton* _transferAll = nullptr;
    QPushButton* _cancel = nullptr;
    QWidget* _status = nullptr;
    QLabel* _statusText = nullptr;
    QProgressBar* _statusBar = nullptr;
    QWidget* _empty = nullptr;
    QWidget* _loading = nullptr;
    QPushButton* _choose = nullptr;
    QPushButton* _addFolder = nullptr;
    LocalPhotoGrid* _grid = nullptr;
};

} // namespace tavelo
