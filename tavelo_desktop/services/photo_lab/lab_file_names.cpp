/*
 * Maps cloud ids to file-name stems and storage paths to encoded URL paths. The result depends on
 * the argument alone, and storageUrlPath() passes each accepted segment through urlPathSegment().
 */
#include "tavelo_desktop/services/photo_lab/lab_file_names.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>

namespace tavelo {

QString labFileStem(const QString& id)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (plain.match(id).hasMatch())
        return id;
    return QStringLiteral("sha256_")
           + QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString urlPathSegment(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

std::optional<QString> storageUrlPath(const QString& storagePath)
{
    const QStringList segments = storagePath.split(QLatin1Char('/'));
    QStringList encoded;
    for (const QString& segment : segments) {
        // Splitting keeps empty parts, so "/a", "a//b" and "a/" are refused. Dots are tested
        // before encoding because percent-encoding leaves them unchanged.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
        encoded << urlPathSegment(segment);
    }
    return encoded.join(QLatin1Char('/'));
}

} // namespace tavelo
