#pragma once
// Collects every log line while alive, for tests that check what was logged
// (and what never was, such as a key). A sink set before it (another
// recorder, a journey's) still gets every line.

#include "tavelo_shared/util/log.h"

#include <QString>
#include <QStringList>

#include <algorithm>

namespace tavelo::testing {

class LogRecorder
{
public:
    LogRecorder()
    {
        _previous = setLogSink(nullptr);
        setLogSink([this](const QString& line) {
            lines << line;
            if (_previous)
                _previous(line);
        });
    }
    ~LogRecorder() { setLogSink(_previous); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Lines that contain `part`.
    int count(const QString& part) const
    {
        return static_cast<int>(
            std::count_if(lines.cbegin(), lines.cend(), [&](const QString& l) { return l.contains(part); }));
    }
    // Every line, one after another.
    QString all() const { return lines.join(QLatin1Char('\n')); }

    QStringList lines;

private:
    LogSink _previous;
};

} // namespace tavelo::testing
