#include "tavelo_shared/util/preferences.h"

#include "tavelo_shared/util/log.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#if defined(Q_OS_UNIX)
#include <cstdio>
#include <unistd.h>
#endif

#include <atomic>
#include <limits>

namespace tavelo {
namespace {
MemoryPreferences& defaultStore()
{
    static MemoryPreferences store;
    return store;
}
std::atomic<Preferences*> current{nullptr};
} // namespace

bool Preferences::setValues(const QList<std::pair<QString, QVariant>>& values)
{
    bool taken = true;
    for (const auto& [key, value] : values)
        taken = setValue(key, value) && taken;
    return taken;
}

bool Preferences::removeKeys(const QStringList& keys)
{
    bool taken = true;
    for (const QString& key : keys)
        taken = remove(key) && taken;
    return taken;
}

QString Preferences::getString(const QString& key, const QString& fallback) const
{
    const QVariant v = value(key);
    return v.isValid() ? v.toString() : fallback;
}

int Preferences::getInt(const QString& key, int fallback) const
{
    // QVariant::toInt wraps a larger number round (3000000000 -> -1294967296).
    bool ok = false;
    const qlonglong v = value(key).toLongLong(&ok);
    return ok && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v)
                                                                                              : fallback;
}

bool Preferences::getBool(const QString& key, bool fallback) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return fallback;
    // QSettings hands back "true"/"false" strings from ini files.
    if (v.typeId() == QMetaType::QString)
        return v.toString() == QStringLiteral("true") || v.toString() == QStringLiteral("1");
    return v.toBool();
}

double Preferences::getDouble(const QString& key, double fallback) const
{
    bool ok = false;
    const double v = value(key).toDouble(&ok);
    return ok ? v : fallback;
}

Preferences& Preferences::instance()
{
    Preferences* p = current.load();
    return p ? *p : defaultStore();
}

bool Preferences::isInstalled() { return current.load() != nullptr; }

void Preferences::setInstance(Preferences* store) { current.store(store); }

SettingsPreferences::SettingsPreferences()
    : _settings(std::make_unique<QSettings>(QStringLiteral("Tavelo"), QStringLiteral("Tavelo")))
{
}

SettingsPreferences::SettingsPreferences(const QString& iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

SettingsPreferences::~SettingsPreferences() = default;

QVariant SettingsPreferences::value(const QString& key, const QVariant& fallback) const
{
    return _settings->value(key, fallback);
}

bool SettingsPreferences::setValue(const QString& key, const QVariant& value)
{
    freshAfterRefusal();
    _settings->setValue(key, value);
    return commit(key);
}

bool SettingsPreferences::remove(const QString& key)
{
    freshAfterRefusal();
    _settings->remove(key);
    return commit(key);
}

bool SettingsPreferences::setValues(const QList<std::pair<QString, QVariant>>& values)
{
    if (values.isEmpty())
        return true;
    freshAfterRefusal();
    for (const auto& [key, value] : values)
        _settings->setValue(key, value);
    return commit(values.first().first);
}

bool SettingsPreferences::removeKeys(const QStringList& keys)
{
    if (keys.isEmpty())
        return true;
    freshAfterRefusal();
    for (const QString& key : keys)
        _settings->remove(key);
    return commit(keys.first());
}

namespace {

// A second name for the same file (no copy, so it works on a full disk);
// a copy where the system has no such names.
bool linkFile(const QString& from, const QString& to)
{
    QFile::remove(to);
#if defined(Q_OS_UNIX)
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
#endif
    return QFile::copy(from, to);
}

// Puts `kept` back over `path` in one step.
bool restoreFile(const QString& kept, const QString& path)
{
#if defined(Q_OS_UNIX)
    return std::rename(QFile::encodeName(kept).constData(), QFile::encodeName(path).constData()) == 0;
#else
    QFile::remove(path);
    return QFile::rename(kept, path);
#endif
}

// A value as the file can hold it, so a number written and the same number
// read back (as text) compare equal, and so does text that UTF-8 cannot
// carry as it is (a lone surrogate).
QString valueText(const QVariant& value)
{
    QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QChar(0x1F)) : value.toString();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pair)
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

bool SettingsPreferences::_fileBacked() const
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return _settings->format() == QSettings::IniFormat;
#else
    return true;
#endif
}

// The file as it is on disk, read under another name so Qt's cache of this
// store does not answer instead of the file.
bool SettingsPreferences::_readsBack(const QString& path) const
{
    // Qt writes no file for a store that holds nothing.
    if (_settings->allKeys().isEmpty() && !QFileInfo::exists(path))
        return true;
    const QString check = path + QStringLiteral(".check");
    if (!linkFile(path, check))
        return false;
    bool same = true;
    {
        QSettings onDisk(check, QSettings::IniFormat);
        const QStringList keys = _settings->allKeys();
        same = onDisk.status() == QSettings::NoError && onDisk.allKeys().size() == keys.size();
        for (const QString& key : keys) {
            if (!same)
                break;
            same = onDisk.contains(key) && valueText(onDisk.value(key)) == valueText(_settings->value(key));
        }
    }
    QFile::remove(check);
    return same;
}

bool SettingsPreferences::commit(const QString& key)
{
    // Qt renames its new file over the good one even when the last write to
    // it failed (a full disk): the good file is kept under a second name
    // until the new one reads back whole, and put back when it does not.
    const QString path = _fileBacked() ? _settings->fileName() : QString();
    const QString kept = path + QStringLiteral(".previous");
    const bool keeping = !path.isEmpty() && QFile::exists(path) && linkFile(path, kept);
    _settings->sync();
    bool written = _settings->status() == QSettings::NoError;
    if (written && !path.isEmpty())
        written = _readsBack(path);
    if (keeping) {
        // When putting it back fails, the good file stays under its second name.
        // After a rename between two names of one file (Qt never replaced it),
        // the second name is still there.
        if (written || restoreFile(kept, path))
            QFile::remove(kept);
    }
    if (written)
        return true;
    _refused = true;
    logLine(QStringLiteral("Preferences"),
            QStringLiteral("Could not save \"") + key + QStringLiteral("\": the preference store refused the write"));
    return false;
}

void SettingsPreferences::freshAfterRefusal()
{
    if (!_refused)
        return;
    // QSettings keeps its first error for good; a fresh object judges the next
    // write on its own. The refused change is not ours to replay: Qt hands the
    // fresh object the same per-file cache, which still holds it, so it goes
    // out with the next write that succeeds.
    _refused = false;
    if (_settings->format() == QSettings::IniFormat)
        _settings = std::make_unique<QSettings>(_settings->fileName(), QSettings::IniFormat);
    else
        _settings = std::make_unique<QSettings>(_settings->format(), _settings->scope(), _settings->organizationName(),
                                                _settings->applicationName());
}

bool SettingsPreferences::contains(const QString& key) const { return _settings->contains(key); }

QStringList SettingsPreferences::keys() const { return _settings->allKeys(); }

QVariant MemoryPreferences::value(const QString& key, const QVariant& fallback) const
{
    auto it = _values.find(key);
    return it == _values.end() ? fallback : it->second;
}

bool MemoryPreferences::setValue(const QString& key, const QVariant& value)
{
    _values[key] = value;
    return true;
}

bool MemoryPreferences::remove(const QString& key)
{
    _values.erase(key);
    return true;
}

bool MemoryPreferences::contains(const QString& key) const { return _values.count(key) != 0; }

QStringList MemoryPreferences::keys() const
{
    QStringList out;
    for (const auto& [k, v] : _values)
        out << k;
    return out;
}

} // namespace tavelo
