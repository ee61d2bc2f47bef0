#include "tavelo_shared/util/preferences.h"

#include <QSettings>

#include <atomic>

namespace tavelo {
namespace {
MemoryPreferences& defaultStore()
{
    static MemoryPreferences store;
    return store;
}
std::atomic<Preferences*> current{nullptr};
} // namespace

QString Preferences::getString(const QString& key, const QString& fallback) const
{
    const QVariant v = value(key);
    return v.isValid() ? v.toString() : fallback;
}

int Preferences::getInt(const QString& key, int fallback) const
{
    bool ok = false;
    const int v = value(key).toInt(&ok);
    return ok ? v : fallback;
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

bool Preferences::isInstalled()
{
    return current.load() != nullptr;
}

void Preferences::setInstance(Preferences* store)
{
    current.store(store);
}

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

void SettingsPreferences::setValue(const QString& key, const QVariant& value)
{
    _settings->setValue(key, value);
    _settings->sync();
}

void SettingsPreferences::remove(const QString& key)
{
    _settings->remove(key);
    _settings->sync();
}

bool SettingsPreferences::contains(const QString& key) const
{
    return _settings->contains(key);
}

QStringList SettingsPreferences::keys() const
{
    return _settings->allKeys();
}

QVariant MemoryPreferences::value(const QString& key, const QVariant& fallback) const
{
    auto it = _values.find(key);
    return it == _values.end() ? fallback : it->second;
}

void MemoryPreferences::setValue(const QString& key, const QVariant& value)
{
    _values[key] = value;
}

void MemoryPreferences::remove(const QString& key)
{
    _values.erase(key);
}

bool MemoryPreferences::contains(const QString& key) const
{
    return _values.count(key) != 0;
}

QStringList MemoryPreferences::keys() const
{
    QStringList out;
    for (const auto& [k, v] : _values)
        out << k;
    return out;
}

} // namespace tavelo
