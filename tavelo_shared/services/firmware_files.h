#pragma once
// File helpers for downloaded firmware and tools: digests, safe names, and
// atomic writes.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavelo {

// SHA-256 as 64 lower-case hex digits.
QString sha256Hex(const QByteArray& bytes);
// Digest of a file's content; none when it cannot be read.
std::optional<QString> fileSha256Hex(const QString& path);

// Text from outside (a version, a URL segment) made safe as part of a file
// name: every character outside A-Z a-z 0-9 . _ + - becomes "_", and a name
// made only of dots gets a leading "_" so it never means "." or "..".
QString safeFileNamePart(const QString& text);

// Writes the whole file through a temporary copy, replacing an old one only
// when everything was written. False on any error.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

} // namespace tavelo
