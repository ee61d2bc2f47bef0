#pragma once
// A library photo's menu on a frame's page, opened by a long press or a right
// click on its tile: "Edit Enhancements", and for a home frame "Frame This
// Photo" (or "Unframe" for the framed one) with a line on what it does, and
// "Cancel". Tab walks the choices, Enter takes the focused one, Escape
// cancels.
//     QCoro::Task<std::optional<LibraryImageMenu::Choice>> asking =
//         LibraryImageMenu::ask(this, libraryMenuTitle(photo.id), pinned, home);

#include <QDialog>
#include <QPushButton>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavelo {

class LibraryImageMenu : public QDialog
{
    Q_OBJECT
public:
    enum class Choice { edit, frame, unframe };

    // `offerFraming`: the frame shows photos from the photo server (home mode).
    LibraryImageMenu(const QString& title, bool pinned, bool offerFraming, QWidget* parent);

    std::optional<Choice> chosen() const { return _chosen; }
    // The entry of a choice; null when it is not offered.
    QPushButton* entry(Choice choice) const;
    QPushButton* cancelButton() const { return _cancel; }

    // Opens the menu over `parent`; none when it was cancelled or closed.
    static QCoro::Task<std::optional<Choice>> ask(QWidget* parent, QString title, bool pinned, bool offerFraming);

private:
    QPushButton* _addEntry(Choice choice, const QString& icon, QRgb colour, const QString& title,
                           const QString& subtitle);
    void _choose(Choice choice);

    std::optional<Choice> _chosen;
    QList<std::pair<Choice, QPushButton*>> _entries;
    QPushButton* _cancel = nullptr;
};

} // namespace tavelo
