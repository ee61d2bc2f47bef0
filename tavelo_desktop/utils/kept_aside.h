#pragma once
// Stored text that could not be read is kept under "<key>_unreadable" (then
// "_2", "_3", ... for other texts), so a later save cannot lose it.

#include <QString>

#include <optional>

namespace tavelo {

// Keeps `text` aside under the first free key of `key`; gives the key that
// holds it, none when the store refused it. `fresh` tells whether it was
// written now rather than kept at an earlier start (the user was told then).
std::optional<QString> keepUnreadableText(const QString& key, const QString& text, bool* fresh = nullptr);

// What the window says of it: "Your <what> could not be read; they were
// kept aside as <key>".
QString keptAsideNotice(const QString& what, const QString& key);

} // namespace tavelo
