/*
 * Opens Qt's modal file dialogs over the main window; each call returns once the user has closed
 * the dialog. The window is held in a QPointer, so if it is gone the dialog simply opens without a
 * parent.
 */
#include "runner/plugins/file_selector_plugin.h"

#include <QFileDialog>

namespace tavelo {

FileSelectorPlugin::FileSelectorPlugin(QWidget* window) : _window(window) {}

QString FileSelectorPlugin::openFile(const QString& title, const QString& initialDirectory,
                                     const QStringList& nameFilters)
{
    // Qt expects all filters in one string separated by two semicolons.
    return QFileDialog::getOpenFileName(_window, title, initialDirectory, nameFilters.join(QStringLiteral(";;")));
}

QStringList FileSelectorPlugin::openFiles(const QString& title, const QString& initialDirectory,
                                          const QStringList& nameFilters)
{
    return QFileDialog::getOpenFileNames(_window, title, initialDirectory, nameFilters.join(QStringLiteral(";;")));
}

QString FileSelectorPlugin::getDirectoryPath(const QString& title, const QString& initialDirectory)
{
    return QFileDialog::getExistingDirectory(_window, title, initialDirectory);
}

QString FileSelectorPlugin::saveFile(const QString& title, const QString& suggestedPath, const QStringList& nameFilters)
{
    // The suggested path may end in a file name, which the dialog then offers.
    return QFileDialog::getSaveFileName(_window, title, suggestedPath, nameFilters.join(QStringLiteral(";;")));
}

} // namespace tavelo
