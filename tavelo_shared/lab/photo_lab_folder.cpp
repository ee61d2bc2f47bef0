/*
 * Appends the lab's folder name to Qt's AppDataLocation; it only builds the path and creates
 * nothing.
 */
#include "tavelo_shared/lab/photo_lab_folder.h"

#include <QStandardPaths>

namespace tavelo {

QString defaultPhotoLabFolder()
{
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return support.isEmpty() ? QString() : support + QStringLiteral("/photo_lab");
}

} // namespace tavelo
