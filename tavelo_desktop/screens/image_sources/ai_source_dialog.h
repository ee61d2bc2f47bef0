#pragma once
// The generated-images source's settings: the service key (obscured) and the
// prompt. Opened by the "AI Generated" card of the Photos page, which applies
// what the dialog returns. A stored key is shown as set, never itself: the
// field starts empty, and left empty it keeps the stored key.

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tavelo {

class AiSourceDialog : public QDialog
{
    Q_OBJECT
public:
    AiSourceDialog(bool keyStored, const QString& prompt, QWidget* parent = nullptr);

    // The key typed; empty keeps the stored one.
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
