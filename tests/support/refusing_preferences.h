#pragma once
// A memory preference store that can be told to refuse writes, as a full
// disk or a settings file that cannot be written would.

#include "tavelo_shared/util/preferences.h"

namespace tavelo::testing {

class RefusingPreferences : public MemoryPreferences
{
public:
    bool setValue(const QString& key, const QVariant& value) override
    {
        return !refuse && MemoryPreferences::setValue(key, value);
    }
    bool remove(const QString& key) override { return !refuse && MemoryPreferences::remove(key); }

    bool refuse = false;
};

// Installs a fresh refusing store for a scope, then puts back the store that
// was installed before (the default one when none was).
class ScopedRefusingPreferences
{
public:
    explicit ScopedRefusingPreferences(bool refuse = false)
        : _previous(Preferences::isInstalled() ? &Preferences::instance() : nullptr)
    {
        store.refuse = refuse;
        Preferences::setInstance(&store);
    }
    ~ScopedRefusingPreferences() { Preferences::setInstance(_previous); }
    ScopedRefusingPreferences(const ScopedRefusingPreferences&) = delete;
    ScopedRefusingPreferences& operator=(const ScopedRefusingPreferences&) = delete;

    RefusingPreferences store;

private:
    Preferences* _previous;
};

} // namespace tavelo::testing
