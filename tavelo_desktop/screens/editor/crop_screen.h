#pragma once
// The crop page: frames one photo for the panel with a 3:4 or 4:3 crop drawn,
// moved and resized with the pointer over the photo, zoom and pan, a
// straightening angle of up to 15 degrees and thirteen tone values (three of
// them previewed live). Pushed over the window's PageStack by the photo
// editor (orientation locked) and the preview bench (orientation free, kept
// under "crop_orientation"); "Done" gives a DesktopCropResult, the close
// button none. The result is cut in a worker, so the window keeps painting.

#include "tavelo_desktop/logic/crop_geometry.h"
#include "tavelo_desktop/screens/editor/crop_hand_off.h"
#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
template<typename T>
class QPromise;

namespace tavelo {

class ButtonSpinner;
class CropArea;
class Preferences;

class CropScreen : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kOrientationKey = QStringLiteral("crop_orientation");
    static inline const QString kHint = QStringLiteral("Drag inside the box to move • Drag corners to resize • "
                                                       "Drag outside to draw a new crop • Scroll to zoom");

    // One tone value of the page, in chip order.
    struct Adjustment {
        const char* label;
        std::int64_t ImageEnhancementSettings::*field;
        std::optional<std::int64_t> ImageEnhancementChanges::*change;
        int minimum;
    };
    static const std::array<Adjustment, 13>& adjustments();

    // `preferences` keeps the orientation between openings; it is neither
    // read nor written while the request locks the orientation, and may be
    // null then.
    CropScreen(CropPageRequest request, Preferences* preferences, QWidget* parent = nullptr);
    ~CropScreen() override;

    // Pushes a page on the PageStack of `from` and gives its result once it
    // closes; none when the user closed it or there is no stack.
    static QCoro::Task<std::optional<DesktopCropResult>> open(QWidget* from, CropPageRequest request,
                                                              Preferences* preferences = nullptr);
    // The page's result, ready once it closed.
    QFuture<std::optional<DesktopCropResult>> result() const;

    // What the page holds now, for its tests.
    const CropGeometry& geometry() const { return _geometry; }
    QString orientation() const { return _orientation; }
    bool orientationReady() const { return _orientationReady; }
    const ImageEnhancementSettings& settings() const { return _settings; }
    std::optional<QString> selectedAdjustment() const { return _selectedAdjustment; }
    bool isProcessing() const { return _isProcessing; }
    Qt::CursorShape areaCursor() const;
    CropParameters calculateCropParameters() const { return _geometry.cropParameters(); }

    // Its parts, for tests and screen readers.
    QWidget* cropArea() const;
    QToolButton* closeButton() const { return _close; }
    QToolButton* resetCropButton() const { return _resetCrop; }
    QPushButton* doneButton() const { return _done; }
    QWidget* orientationRow() const { return _orientationRow; } // null while locked
    QPushButton* orientationButton(const QString& label) const;
    QLabel* hintLabel() const { return _hint; }
    QSlider* rotationSlider() const { return _rotationSlider; }
    QLabel* rotationValue() const { return _rotationValue; }
    QToolButton* resetRotationButton() const { return _resetRotation; }
    QPushButton* chip(const QString& label) const;
    QWidget* adjustmentRow() const { return _adjustmentRow; }
    QSlider* adjustmentSlider() const { return _adjustmentSlider; }
    QLabel* adjustmentValue() const { return _adjustmentValue; }
    QPushButton* resetAllButton() const { return _resetAll; }

    // Sets the straightening angle as the slider does.
    void setRotation(double degrees);

signals:
    // The close button or "Done"; the page then pops itself off its stack.
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class CropArea;

    void _loadOrientation();
    void _setOrientation(const QString& value);
    QCoro::Task<> _onDone();
    void _finish(std::optional<DesktopCropResult> result);
    void _selectAdjustment(const QString& label);
    void _setAdjustment(const Adjustment& adjustment, int value);
    void _resetAllAdjustments();

    QWidget* _buildTitleBar();
    QWidget* _buildOrientationRow();
    QWidget* _buildStraightenRow();
    QWidget* _buildEnhancementControls();
    void _refresh();
    void _areaChanged();

    CropPageRequest _request;
    Preferences* _preferences;
    std::shared_ptr<QPromise<std::optional<DesktopCropResult>>> _promise;
    bool _finished = false;

    QString _orientation = QStringLiteral("portrait");
    bool _orientationReady = false;
    CropGeometry _geometry;
    ImageEnhancementSettings _settings;
    std::optional<QString> _selectedAdjustment;
    bool _isProcessing = false;

    CropArea* _area = nullptr;
    QToolButton* _close = nullptr;
    QToolButton* _resetCrop = nullptr;
    QPushButton* _done = nullptr;
    ButtonSpinner* _doneSpinner = nullptr;
    QWidget* _orientationRow = nullptr;
    QList<QPushButton*> _orientationButtons;
    QLabel* _hint = nullptr;
    QSlider* _rotationSlider = nullptr;
    QLabel* _rotationValue = nullptr;
    QToolButton* _resetRotation = nullptr;
    QList<QPushButton*> _chips;
    QWidget* _adjustmentRow = nullptr;
    QLabel* _adjustmentLabel = nullptr;
    QSlider* _adjustmentSlider = nullptr;
    QLabel* _adjustmentValue = nullptr;
    QPushButton* _resetAll = nullptr;
};

} // namespace tavelo
