#pragma once
// The add-frame wizard's looks that its steps share: cards, chips, the code
// field and the primary button.

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tavelo::onboardingLook {

QString primaryButtonStyle();
// A rounded card; highlighted in the accent when selected.
QString cardStyle(const QString& objectName, bool selected);
QString chipStyle(bool selected);
// A text link in the accent colour.
QPushButton* linkButton(const QString& text, QWidget* parent);
// "Try again" with its refresh icon, for asking the remote server (and its key) again.
QPushButton* tryAgainButton(const QString& objectName, QWidget* parent);
// The pairing-code or password field: monospaced, centred, upper case, letters and digits only.
QLineEdit* codeField(const QString& hint, int maxLength, int pixelSize, QWidget* parent);
QLabel* heading(const QString& text, QWidget* parent);
QLabel* bodyText(const QString& text, QWidget* parent, int alpha = 170);

} // namespace tavelo::onboardingLook
