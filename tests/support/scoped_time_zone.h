#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavelo::testing {

// Sets the process's local time zone while it lives and restores the one
// before. The default is Central European time in the POSIX form, so no zone
// database is needed: clocks go forward 02:00 -> 03:00 on the last Sunday of
// March and back 03:00 -> 02:00 on the last Sunday of October.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3")
    {
        if (const char* old = std::getenv("TZ"))
            _old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (_old)
            setenv("TZ", _old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> _old;
};

} // namespace tavelo::testing
