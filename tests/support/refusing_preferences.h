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

// Installs a fresh refusing store (taking writes until told otherwise) for a scope.
class ScopedRefusingPreferences
{
public:
    ScopedRefusingPreferences() { Preferences::setInstance(&store); }
    ~ScopedRefusingPreferences() { Preferences::setInstance(nullptr); }
    RefusingPreferences store;
};

} // namespace tavelo::testing
