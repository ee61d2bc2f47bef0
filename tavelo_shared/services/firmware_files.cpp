/*
 * Hashes bytes and files with SHA-256, turns outside text into part of a file name, and replaces
 * files whole. The helpers share no state and report failure by their return value.
 */
#include "tavelo_shared/services/firmware_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace tavelo {

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<QString> fileSha256Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The hash reads the open file piece by piece, so a large image is not held in memory whole.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

QString safeFileNamePart(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.')
                        || c == QLatin1Char('_') || c == QLatin1Char('+') || c == QLatin1Char('-');
        out.append(ok ? c : QLatin1Char('_'));
    }
    // Slashes are "_" by now, so "../x" has become ".._x" and needs no more. An empty text becomes
    // "_" and ".." becomes "_..".
    if (out.isEmpty() || std::all_of(out.begin(), out.end(), [](QChar c) { return c == QLatin1Char('.'); }))
        out.prepend(QLatin1Char('_'));
    return out;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    // commit() renames the temporary file over path, so a failure in any of the three steps leaves
    // the old file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace tavelo
