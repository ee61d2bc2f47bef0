#pragma once
// The "AI Tools" section at the top of the photo editor's settings column:
// the smart-import badge, "Analyze" and "Enhance", the custom instructions
// for the enhancement and the analysis card. It shows what the editor gives
// it and reports taps as signals; the editor runs the work.

#include "tavelo_shared/models/eink_analysis.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QList>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tavelo {

class ButtonSpinner;
class SecretNotKeptBanner;
class TappableFrame;

class EditorAiTools : public QWidget
{
    Q_OBJECT
public:
    explicit EditorAiTools(QWidget* parent = nullptr);
    ~EditorAiTools() override;

    struct State {
        bool hasPhoto = false;
        bool isAnalyzing = false;
        bool isEnhancing = false;
    };
    void setState(const State& state);
    // A new analysis opens the card expanded; none hides it.
    void setAnalysis(const std::optional<EinkAnalysis>& analysis);
    void setSmartImportAnalysis(const OptionalJson& record);
    // Why the last analysis gave nothing, under the buttons; empty hides it.
    void setAnalysisError(const QString& text);
    // The AI keys could not be read (secretUnreadableText), with "Try again";
    // empty hides it.
    void setKeysUnread(const QString& text);
    SecretNotKeptBanner* keysUnreadBanner() const { return _keysUnread; }

    // The field's text without surrounding blanks; none when that is empty.
    std::optional<QString> customInstructions() const;

    bool analysisExpanded() const { return _analysisExpanded; }
    bool showAllSuggestions() const { return _showAllSuggestions; }
    bool smartImportExpanded() const { return _smartImportExpanded; }

    // Its parts, for tests and screen readers.
    QPushButton* analyzeButton() const { return _analyze; }
    QPushButton* enhanceButton() const { return _enhance; }
    QPlainTextEdit* customField() const { return _custom; }
    QToolButton* clearCustomButton() const { return _clearCustom; }
    QWidget* analysisCard() const { return _card; } // null while there is no analysis
    QLabel* analysisError() const { return _analysisError; }
    QWidget* smartImportBadge() const { return _badge; } // null while there is none
    // A piece of the card or the badge by object name ("scoreBadge",
    // "moreSuggestions", "qualityChip", "showMore", ...), or null.
    QWidget* part(const QString& objectName) const;
    QString partText(const QString& objectName) const; // a label's or button's text
    QList<QWidget*> parts(const QString& objectName) const;
    QPushButton* applyAnalysisButton() const;
    QPushButton* applySmartImportButton() const;
    TappableFrame* analysisHeader() const;

signals:
    void analyzeRequested();
    void enhanceRequested();
    void applyAnalysisRequested();
    void applySmartImportRequested();
    // "Try again" on the keys not read.
    void keysRetryRequested();

private:
    void _rebuildCard();
    void _rebuildBadge();
    void _refreshButtons();
    void _fitCustomField();

    State _state;
    std::optional<EinkAnalysis> _analysis;
    OptionalJson _smartImport;
    bool _analysisExpanded = true;
    bool _showAllSuggestions = false;
    bool _smartImportExpanded = false;

    QVBoxLayout* _layout = nullptr;
    QWidget* _badgeHolder = nullptr;
    QWidget* _badge = nullptr;
    QPushButton* _analyze = nullptr;
    QPushButton* _enhance = nullptr;
    QLabel* _analysisError = nullptr;
    SecretNotKeptBanner* _keysUnread = nullptr;
    ButtonSpinner* _analyzeSpinner = nullptr;
    ButtonSpinner* _enhanceSpinner = nullptr;
    QPlainTextEdit* _custom = nullptr;
    QToolButton* _clearCustom = nullptr;
    QWidget* _cardHolder = nullptr;
    QWidget* _card = nullptr;
};

} // namespace tavelo
