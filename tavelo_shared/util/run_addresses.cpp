/*
 * Builds a table of replacement addresses from the command line and the environment, and answers
 * lookups from it. setRunAddresses walks the fixed entry list, takes each entry's text from its
 * option or else its variable, checks it and swaps the finished table in. runAddress then reads
 * that table under the same mutex, so a lookup made before the set gets its fallback.
 */
#include "tavelo_shared/util/run_addresses.h"

#include <QHash>
#include <QProcessEnvironment>

#include <array>
#include <mutex>
#include <optional>

namespace tavelo {

namespace {

constexpr std::array kEntries{
    RunAddressEntry{RunAddress::frameAccessPoint, "--frame-address", "TAVELO_FRAME_ADDRESS"},
    RunAddressEntry{RunAddress::cloudBackend, "--cloud-address", "TAVELO_CLOUD_ADDRESS"},
    RunAddressEntry{RunAddress::openAi, "--openai-address", "TAVELO_OPENAI_ADDRESS"},
    RunAddressEntry{RunAddress::gemini, "--gemini-address", "TAVELO_GEMINI_ADDRESS"},
    RunAddressEntry{RunAddress::photoLibrary, "--photo-library-address", "TAVELO_PHOTO_LIBRARY_ADDRESS"},
    RunAddressEntry{RunAddress::guides, "--guides-address", "TAVELO_GUIDES_ADDRESS"},
};

// Written once at start, read by services on any thread.
std::mutex g_lock;
QHash<int, QUrl> g_addresses;

bool usable(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty()
           && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// The option's value: "--name URL" or "--name=URL"; the last one given wins.
std::optional<QString> optionValue(const QStringList& arguments, const QString& name)
{
    std::optional<QString> value;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Stepping over the value keeps it from being read as an option itself; a name that ends
        // the list has no value and is passed over.
        if (argument == name && i + 1 < arguments.size())
            value = arguments[++i];
        else if (argument.startsWith(name + QLatin1Char('=')))
            value = argument.mid(name.size() + 1);
    }
    return value;
}

} // namespace

std::span<const RunAddressEntry> runAddressEntries() { return kEntries; }

QStringList setRunAddresses(const QStringList& arguments, const QProcessEnvironment& environment)
{
    QStringList warnings;
    QHash<int, QUrl> addresses;
    for (const RunAddressEntry& entry : kEntries) {
        const QString option = QLatin1String(entry.option);
        const QString variable = QLatin1String(entry.variable);
        QString source = option;
        std::optional<QString> text = optionValue(arguments, option);
        if (!text && environment.contains(variable)) {
            text = environment.value(variable);
            source = variable;
        }
        // A blank option still counts as given: "--gemini-address=" hides the variable and keeps
        // the default, without a warning.
        if (!text || text->trimmed().isEmpty())
            continue;
        QUrl url(text->trimmed(), QUrl::StrictMode);
        if (!usable(url)) {
            warnings << QStringLiteral("Ignoring %1: \"%2\" is not an http:// or https:// address").arg(source, *text);
            continue;
        }
        // Services join paths to it: no trailing slash.
        url.setPath(url.path().endsWith(QLatin1Char('/')) ? url.path().chopped(1) : url.path());
        addresses.insert(static_cast<int>(entry.address), url);
    }
    // Locked just for the swap, so a reader sees the old table or the new one, never a mix.
    std::lock_guard guard(g_lock);
    g_addresses = std::move(addresses);
    return warnings;
}

void clearRunAddresses()
{
    std::lock_guard guard(g_lock);
    g_addresses.clear();
}

QUrl runAddress(RunAddress which, const QString& fallback)
{
    std::lock_guard guard(g_lock);
    const auto it = g_addresses.constFind(static_cast<int>(which));
    // The result is copied out before the lock is released; the fallback is neither checked nor
    // stripped of a slash.
    return it != g_addresses.constEnd() ? *it : QUrl(fallback);
}

} // namespace tavelo
