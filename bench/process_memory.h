#pragma once
// This process's resident memory from /proc/self/status (Linux), in MB, and
// its peak since the last reset.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fstream>

namespace tavelo::bench {

inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double statusMb(const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

inline double peakMemoryMb() { return statusMb("VmHWM:"); }
inline double residentMb() { return statusMb("VmRSS:"); }

} // namespace tavelo::bench
