#pragma once
// The key-value preference store (frames, server state, defaults, source
// configurations). The application uses QSettings; tests use a memory store.
// Reach the process-wide store through Preferences::instance().

#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <utility>

class QSettings;

namespace tavelo {

class Preferences
{
public:
    virtual ~Preferences() = default;

    virtual QVariant value(const QString& key, const QVariant& fallback = {}) const = 0;
    // Both tell whether the store took the change; most callers need not look.
    virtual bool setValue(const QString& key, const QVariant& value) = 0;
    virtual bool remove(const QString& key) = 0;
    virtual bool contains(const QString& key) const = 0;
    virtual QStringList keys() const = 0;
    // Many changes written out at once: a store that rewrites its whole file
    // on every change would otherwise rewrite it once for each.
    virtual bool setValues(const QList<std::pair<QString, QVariant>>& values);
    virtual bool removeKeys(const QStringList& keys);

    QString getString(const QString& key, const QString& fallback = {}) const;
    int getInt(const QString& key, int fallback = 0) const;
    bool getBool(const QString& key, bool fallback = false) const;
    double getDouble(const QString& key, double fallback = 0.0) const;

    // The process-wide store; a memory store until setInstance installs one.
    static Preferences& instance();
    // Installs the store (not owned); nullptr restores the default memory store.
    static void setInstance(Preferences* store);
    static bool isInstalled(); // whether setInstance installed a store
};

// QSettings in the user's native format (the registry on Windows).
class SettingsPreferences : public Preferences
{
public:
    SettingsPreferences(); // organisation "Tavelo", application "Tavelo"
    explicit SettingsPreferences(const QString& iniPath);
    ~SettingsPreferences() override;

    QVariant value(const QString& key, const QVariant& fallback = {}) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    bool setValues(const QList<std::pair<QString, QVariant>>& values) override;
    bool removeKeys(const QStringList& keys) override;

private:
    // Writes the change out and reads the file back; a refused write is
    // logged, leaves the previous file in place and gives false.
    bool commit(const QString& key);
    bool _fileBacked() const;
    bool _readsBack(const QString& path) const;
    void freshAfterRefusal();

    std::unique_ptr<QSettings> _settings;
    bool _refused = false;
};

class MemoryPreferences : public Preferences
{
public:
    QVariant value(const QString& key, const QVariant& fallback = {}) const override;
    bool setValue(const QString& key, const QVariant& value) override;
    bool remove(const QString& key) override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;

private:
    std::map<QString, QVariant> _values;
};

// Installs a fresh memory store for the lifetime of a test scope.
class ScopedMemoryPreferences
{
public:
    ScopedMemoryPreferences() { Preferences::setInstance(&store); }
    ~ScopedMemoryPreferences() { Preferences::setInstance(nullptr); }
    MemoryPreferences store;
};

} // namespace tavelo
