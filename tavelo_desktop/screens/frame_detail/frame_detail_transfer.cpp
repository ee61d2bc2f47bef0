// A standalone frame's Photos tab: the photos on the frame above the
// "Transfer Image" card, which the screen feeds from its state and whose
// actions come back here.

#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"

#include <QPointer>
#include <QVBoxLayout>

namespace tavelo {

// Wires the card to the screen. Actions that take time are started as coroutines through _start;
// those that only change the filter or the selection write the screen's fields and redraw. The
// card gets the result back as a whole model and does not own that state.
void FrameDetailScreen::_buildDirectPhotosPane()
{
    QPointer<FrameDetailScreen> self(this);
    // Captured by value in each action, since the actions live on in the card after this method
    // returns.
    const auto live = [self] { return self && self->isOpen(); };
    TransferSection::Actions actions;
    actions.onBrowseFiles = [self, live] {
        if (live())
            self->_start(self->_pickImage());
    };
    actions.onChoosePhotos = [self, live] {
        if (live())
            self->_start(self->_pickAndSendPhotos());
    };
    actions.onAddFolder = [self, live] {
        if (live())
            self->_start(self->_addLocalFolderInline());
    };
    actions.onTransferSelected = [self, live] {
        if (live())
            self->_start(self->_transferMultipleImages());
    };
    actions.onTransferSelectedUnread = [self, live] {
        if (live())
            self->_start(self->_transferSelectedOnceRead());
    };
    actions.onCancelTransfer = [self, live] {
        if (live())
            self->_cancelBatchTransfer();
    };
    actions.onTransferImage = [self, live](const TaveloImageInfo& photo) {
        if (live())
            self->_start(self->_transferSingleImage(photo));
    };
    actions.onEditImage = [self, live](const TaveloImageInfo& photo) {
        if (live())
            self->_openImageEditor(photo);
    };
    actions.onFilterChanged = [self, live](const std::optional<QString>& filter) {
        if (!live())
            return;
        self->_sourceFilter = filter;
        self->_redraw();
    };
    actions.onMultiSelectChanged = [self, live](bool on) {
        if (!live())
            return;
        self->_multiSelectMode = on;
        // Leaving multi-select drops the selection, so the next round does not begin with photos
        // picked earlier.
        if (!on)
            self->_selectedImages.clear();
        self->_redraw();
    };
    actions.onToggleSelection = [self, live](const TaveloImageInfo& photo) {
        if (!live())
            return;
        // Photos are compared by value, and one is appended only when absent, so the list holds
        // each photo at most once.
        if (self->_selectedImages.contains(photo))
            self->_selectedImages.removeAll(photo);
        else
            self->_selectedImages.append(photo);
        self->_redraw();
    };
    actions.onSelectionChanged = [self, live](const QList<TaveloImageInfo>& photos) {
        if (!live())
            return;
        // Replaces the selection instead of adding to it. Repeats in the incoming list are
        // dropped: A, B, A becomes A, B.
        self->_selectedImages.clear();
        for (const TaveloImageInfo& photo : photos)
            if (!self->_selectedImages.contains(photo))
                self->_selectedImages.append(photo);
        self->_redraw();
    };
    _transferSection = new TransferSection(std::move(actions), this);
    LocalPhotoGrid* grid = _transferSection->grid();
    // The grid may still ask while the screen is going; it then gets no picture instead of
    // reaching a deleted screen.
    grid->thumbnail = [self](const TaveloImageInfo& photo) -> std::optional<QImage> {
        return self ? self->_libraryThumbnail(photo, TransferSection::kThumbnailWidth) : std::nullopt;
    };
    grid->thumbnailFailed = [self](const TaveloImageInfo& photo) {
        return self && self->_libraryThumbnailFailed(photo);
    };
    // The photos on the frame go above the card, one column gap (16) apart.
    _column->insertWidget(_column->count() - 1, _transferSection);
    // Fills the new card at once, so it does not wait for the next redraw to show the current
    // state.
    _redrawTransferSection();
}

// For a transfer asked for before the connection has been read. It has the detector check now,
// stores that answer if none has come in meanwhile, and then hands back to the card, which carries
// on with the selection.
QCoro::Task<void> FrameDetailScreen::_transferSelectedOnceRead()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    QCoro::Task<ConnectionContext> checking = hold.detector->checkNow();
    const ConnectionContext context = co_await std::move(checking);
    if (!self || !isOpen())
        co_return;
    if (!_contextRead) // nothing the page heard meanwhile is newer
        _takeOverContext(context);
    if (_transferSection)
        _transferSection->transferSelectedOnceRead();
}

// Copies the screen's state into a fresh model each time, so a field added to the model must be
// set here too or it stays at its default.
void FrameDetailScreen::_redrawTransferSection()
{
    if (!_transferSection)
        return;
    TransferSection::Model model;
    model.images = _libraryImages;
    model.sourceFilter = _sourceFilter;
    model.multiSelectMode = _multiSelectMode;
    model.selectedImages = _selectedImages;
    model.connectionMode = _connectionContext.mode;
    model.transferProgress = _transferProgress;
    model.transferringImage = _transferringImage;
    // The token exists exactly as long as the screen counts a batch as running. Cancelling needs
    // the token as well, so isCancelling is never true without isBatchTransferring.
    model.isBatchTransferring = _batchCancelToken.has_value();
    model.isCancelling = _batchCancelToken && _batchCancelToken->isCancelled();
    model.batchStatus = _batchStatus;
    // Only the in-app sources have a counting phase to wait for; in remote mode this is false
    // throughout.
    model.loading = !_isRemoteMode() && !_services.imageSources().isCounted();
    _transferSection->setModel(std::move(model));
}

} // namespace tavelo
