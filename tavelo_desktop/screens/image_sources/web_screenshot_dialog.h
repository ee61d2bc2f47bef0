#pragma once
// The dialog of the web screenshot source: its list of pages with labels,
// the wait, zoom and contrast settings, and a preview capture of one page
// before it is added. It edits the source in place; onSave (the Photos page's)
// stores the configurations and refreshes the sources.

#include <QCoro/QCoroTask>
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace tavelo {

class Spinner;
class WebScreenshotSource;

class WebScreenshotDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 560;

    WebScreenshotDialog(std::shared_ptr<WebScreenshotSource> source, std::function<void()> onSave,
                        QWidget* parent = nullptr);
    ~WebScreenshotDialog() override;

    // --- state, for the page and tests --------------------------------------
    bool isCapturing() const { return _isCapturing; }
    std::optional<QByteArray> previewBytes() const { return _previewBytes; }
    std::optional<QString> previewError() const { return _previewError; }
    bool chromeAvailable() const { return _chromeAvailable; }
    double waitSeconds() const { return _waitSeconds; }
    double zoom() const { return _zoom; }
    bool boostContrast() const { return _boostContrast; }
    std::optional<int> editingIndex() const { return _editingIndex; }

    QLineEdit* urlField() const { return _urlField; }
    QLineEdit* labelField() const { return _labelField; }
    QSlider* waitSlider() const { return _waitSlider; }
    QSlider* zoomSlider() const { return _zoomSlider; }
    QPushButton* previewButton() const { return _previewButton; }
    QPushButton* addButton() const { return _addButton; }
    QPushButton* saveButton() const { return _saveButton; }

    QCoro::Task<> _checkChrome();
    QCoro::Task<> _capturePreview();
    void _addUrl();
    void _editUrl(int index);
    void _cancelEdit();
    void removeEntry(int index);
    void addAndSave();
    void save();

    // Redraws from the state (the field's text decides which actions show).
    void rebuild();

private:
    void writeSettingsBack();
    void rebuildList();

    std::shared_ptr<WebScreenshotSource> _source;
    std::function<void()> _onSave;

    bool _isCapturing = false;
    std::optional<QByteArray> _previewBytes;
    std::optional<QString> _previewError;
    bool _chromeAvailable = true;
    double _waitSeconds = 3.0;
    double _zoom = 1.0;
    bool _boostContrast = true;
    std::optional<int> _editingIndex;
    int _capturesRunning = 0;

    QLineEdit* _urlField = nullptr;
    QLineEdit* _labelField = nullptr;
    QWidget* _chromeMissing = nullptr;
    QPushButton* _previewButton = nullptr;
    QLabel* _waitLabel = nullptr;
    QSlider* _waitSlider = nullptr;
    QLabel* _zoomLabel = nullptr;
    QSlider* _zoomSlider = nullptr;
    QCheckBox* _contrast = nullptr;
    QWidget* _errorBox = nullptr;
    QLabel* _errorText = nullptr;
    QWidget* _previewBox = nullptr;
    QLabel* _previewPicture = nullptr;
    QLabel* _previewSize = nullptr;
    QWidget* _capturingView = nullptr;
    QWidget* _listBox = nullptr;
    QVBoxLayout* _listLayout = nullptr;
    QPushButton* _addButton = nullptr;
    QPushButton* _saveButton = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavelo
