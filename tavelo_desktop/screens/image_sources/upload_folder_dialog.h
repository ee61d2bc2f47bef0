#pragma once
// "Upload to Folder": the remote server's sources, one row each, to choose
// where dropped photos go. Closes with the chosen source's identifier, or
// none on Cancel, Escape or closing it.
//     std::optional<QString> sourceId = co_await UploadFolderDialog::ask(this, sources);

#include "tavelo_desktop/models/image_source_config.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

class UploadFolderDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    UploadFolderDialog(const QList<ImageSourceConfig>& sources, QWidget* parent = nullptr);

    static QCoro::Task<std::optional<QString>> ask(QWidget* parent, QList<ImageSourceConfig> sources);

    std::optional<QString> chosen() const { return _chosen; }
    void choose(const QString& sourceId);

private:
    std::optional<QString> _chosen;
};

} // namespace tavelo
