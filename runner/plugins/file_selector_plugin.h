#pragma once
// The native file and folder selector. Empty results mean the user cancelled.

#include <QObject>
#include <QPointer>
#include <QStringList>

class QWidget;

namespace tavelo {

class FileSelectorPlugin : public QObject
{
    Q_OBJECT
public:
    explicit FileSelectorPlugin(QWidget* window);

    // nameFilters as Qt writes them: "Images (*.png *.jpg)".
    Q_INVOKABLE QString openFile(const QString& title, const QString& initialDirectory, const QStringList& nameFilters);
    Q_INVOKABLE QStringList openFiles(const QString& title, const QString& initialDirectory,
                                      const QStringList& nameFilters);
    Q_INVOKABLE QString getDirectoryPath(const QString& title, const QString& initialDirectory);
    Q_INVOKABLE QString saveFile(const QString& title, const QString& suggestedPath, const QStringList& nameFilters);

private:
    QPointer<QWidget> _window;
};

} // namespace tavelo
