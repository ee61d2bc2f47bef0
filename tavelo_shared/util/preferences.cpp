#include "tavelo_shared/util/preferences.h"

#include "tavelo_shared/util/log.h"

#include <QSettings>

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

bool SettingsPreferences::commit(const QString& key)
{
    _settings->sync();
    if (_settings->status() == QSettings::NoError)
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
