#pragma once
// The "Photo Processing Defaults" dialog: twelve sliders for the global
// baselines every photo's own adjustments start from. Edits stay in the
// dialog until "Save"; "Close" drops them. Opened from the settings dialog
// through showDefaultEnhancementsDialog with the application's
// DefaultEnhancementsService.

#include "tavelo_shared/models/default_enhancements.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class QDialog;
class QLabel;
class QPushButton;
class QSlider;
class QToolButton;

namespace tavelo {

class BusyButton;
class DefaultEnhancementsService;

// One slider: its label, the field it edits and its range.
struct DefaultsSlider {
    const char* key; // the field's JSON key, also the slider's object name
    QString label;
    double DefaultEnhancements::*field;
    double minimum;
    double maximum;
};

struct DefaultsSection {
    QString title;
    QList<DefaultsSlider> sliders;
};

// "Tone & Color", "Light & Exposure", "Detail", in display order.
const QList<DefaultsSection>& defaultsSections();

class DefaultEnhancementsContent : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kSliderSteps = 1000; // positions across a slider's range
    static constexpr double kModifiedBy = 0.001;

    explicit DefaultEnhancementsContent(DefaultEnhancementsService& service, QWidget* parent = nullptr);

    const DefaultEnhancements& values() const { return _values; }
    bool hasChanges() const { return !(_values == _original); }
    bool isDefault() const { return _values == DefaultEnhancements{}; }
    bool isSaving() const { return _saving; }

    // Stores the values as the new defaults; the dialog stays open.
    QCoro::Task<> save();
    // Back to the built-in values, not saved.
    void reset();

signals:
    void closeRequested();

private:
    struct Row {
        DefaultsSlider spec;
        QLabel* label = nullptr;
        QSlider* slider = nullptr;
        QLabel* value = nullptr;
        QToolButton* clear = nullptr;
    };

    QWidget* buildSection(const DefaultsSection& section);
    void setField(double DefaultEnhancements::*field, double value);
    void redraw();

    DefaultEnhancementsService& _service;
    DefaultEnhancements _values;
    DefaultEnhancements _original;
    bool _saving = false;
    QList<Row> _rows;
    QPushButton* _reset = nullptr;
    BusyButton* _save = nullptr;
};

// A modal 520 × 600 dialog holding the content; returns at once.
QDialog* showDefaultEnhancementsDialog(QWidget* parent, DefaultEnhancementsService& service);

} // namespace tavelo
