#pragma once
// The generated-images source's settings: the service key (obscured) and the
// prompt. Opened by the "AI Generated" card of the Photos page, which applies
// what the dialog returns.

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tavelo {

class AiSourceDialog : public QDialog
{
    Q_OBJECT
public:
    AiSourceDialog(const QString& apiKey, const QString& prompt, QWidget* parent = nullptr);

    QString apiKey() const;
    QString prompt() const;

    QLineEdit* keyField() const { return _key; }
    QPlainTextEdit* promptField() const { return _prompt; }
    QPushButton* saveButton() const { return _save; }

private:
    QLineEdit* _key = nullptr;
    QPlainTextEdit* _prompt = nullptr;
    QPushButton* _save = nullptr;
};

} // namespace tavelo
