#pragma once
// The time source of schedules, expiries and rotations, injected so tests
// move time without sleeping.

#include <QDateTime>

namespace tavelo {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0; // local time

    static Clock& system();
};

class SystemClock : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

class FakeClock : public Clock
{
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2025, 1, 1), QTime(12, 0))) : _now(std::move(start)) {}
    QDateTime now() const override { return _now; }
    void set(const QDateTime& t) { _now = t; }
    void advanceSeconds(qint64 s) { _now = _now.addSecs(s); }
    void advanceMs(qint64 ms) { _now = _now.addMSecs(ms); }

private:
    QDateTime _now;
};

} // namespace tavelo
