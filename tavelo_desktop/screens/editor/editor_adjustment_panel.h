#pragma once
// The photo editor's settings column: crop buttons, processing mode, the ten
// adjustment sliders, dithering, the colour mix of eight hue bands, "Reset
// All" and a note. It edits nothing itself: every change goes out as a new
// settings record for the editor to take. Made by ImageEditorScreen.

#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QColor>
#include <QList>
#include <QWidget>

#include <array>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavelo {

class EditorSliderRow;
class TappableFrame;

class EditorAdjustmentPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWidth = 320;

    struct ColorBand {
        const char* name;
        QRgb color;
    };
    // Index = position in each colour-mix list.
    static const std::array<ColorBand, 8>& colorBands();

    explicit EditorAdjustmentPanel(QWidget* parent = nullptr);

    // Shows the record; emits nothing.
    void setSettings(const ImageEnhancementSettings& settings);
    const ImageEnhancementSettings& settings() const { return _settings; }
    // The crop buttons work once the photo is loaded.
    void setImageLoaded(bool loaded);

    // The controls, for tests and screen readers.
    EditorSliderRow* slider(const QString& label) const;
    EditorSliderRow* mixerSlider(const QString& label) const; // "Hue", "Saturation", "Luminance"
    QPushButton* ditheringChip(const QString& label) const;
    TappableFrame* processingModeOption(ImageProcessingMode mode) const;
    QPushButton* cropButton(bool landscape) const { return landscape ? _landscapeCrop : _portraitCrop; }
    TappableFrame* colorMixHeader() const { return _mixHeader; }
    QLabel* colorMixDot() const { return _mixDot; }
    bool colorMixerExpanded() const { return _colorMixerExpanded; }
    QPushButton* bandChip(int index) const { return _bandChips.value(index); }
    int selectedMixerBand() const { return _selectedMixerBand; }
    QPushButton* resetMixerButton() const { return _resetMixer; }
    QPushButton* resetAllButton() const { return _resetAll; }

signals:
    // A control made a new record (through copyWith on the shown one).
    void settingChanged(const tavelo::ImageEnhancementSettings& settings);
    // A slider was let go: preview now.
    void previewRequested();
    void cropRequested(bool landscape);
    void resetAllRequested();

private:
    QWidget* _buildCropControls();
    QPushButton* _buildCropButton(bool landscape);
    QWidget* _buildProcessingModeOption(ImageProcessingMode mode, const QString& title, const QString& description);
    QWidget* _buildDitheringChips();
    QWidget* _buildColorMixerSection();
    void _change(const ImageEnhancementChanges& changes);
    void _setMixerValue(int list, int value);
    void _refresh();
    void _refreshCropButton(QPushButton* button, bool isSet);
    void _refreshMixer();

    ImageEnhancementSettings _settings;
    bool _imageLoaded = false;
    bool _colorMixerExpanded = false;
    int _selectedMixerBand = 0;

    QPushButton* _portraitCrop = nullptr;
    QPushButton* _landscapeCrop = nullptr;
    QList<TappableFrame*> _modeOptions;
    QList<EditorSliderRow*> _sliders;
    QList<QPushButton*> _ditheringChips;
    TappableFrame* _mixHeader = nullptr;
    QLabel* _mixDot = nullptr;
    QLabel* _mixChevron = nullptr;
    QWidget* _mixBody = nullptr;
    QList<QPushButton*> _bandChips;
    QList<EditorSliderRow*> _mixerSliders;
    QVBoxLayout* _mixerSliderHolder = nullptr;
    QPushButton* _resetMixer = nullptr;
    QPushButton* _resetAll = nullptr;
};

} // namespace tavelo
