#pragma once
// The generated-images source's settings: the service key (obscured) and the
// prompt. Opened by the "AI Generated" card of the Photos page, which applies
// what the dialog returns. A key in use is shown as saved only while the
// secret store holds it, and never itself: the field starts empty, and left
// empty it keeps the key in use (Save writes it again when it was not kept).

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tavelo {

class KeptSecret;

class AiSourceDialog : public QDialog
{
    Q_OBJECT
public:
    AiSourceDialog(const KeptSecret& key, const QString& prompt, QWidget* parent = nullptr);

    // The key typed; empty keeps the one in use.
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
