// The ration of new frame ids per client address: an address that brought
// new ids lately keeps them counted however many other addresses come after
// it, so a device with many addresses cannot refill its own ration.

#include "tavelo_desktop/server/new_frame_id_limit.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(NewFrameIdLimitTest, AnAddressSeenWithinItsWindowIsNotForgottenForOthers)
{
    NewFrameIdLimit limit({2, 60});
    const QDateTime start(QDate(2025, 1, 1), QTime(12, 0));
    const auto kept = [](const QString&) { return true; };
    const QString device = QStringLiteral("192.168.1.30");
    EXPECT_FALSE(limit.admit(device, QStringLiteral("a1"), start, kept));
    EXPECT_FALSE(limit.admit(device, QStringLiteral("a2"), start, kept));
    EXPECT_EQ(limit.admit(device, QStringLiteral("a3"), start, kept), 60);

    // As many other addresses as are remembered, each with a new id: the
    // table is full of addresses seen within the window, so the last waits.
    const QDateTime later = start.addSecs(10);
    int refused = 0;
    for (int i = 0; i < NewFrameIdLimit::kMaxClients; ++i) {
        const QString other = QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
        if (const auto retry = limit.admit(other, QStringLiteral("b"), later, kept)) {
            ++refused;
            EXPECT_EQ(*retry, 50) << "until the device's first new id leaves its window";
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(limit.admit(device, QStringLiteral("a3"), later, kept), 50) << "the device's ration is still spent";
    EXPECT_FALSE(limit.admit(device, QStringLiteral("a1"), later, kept)) << "ids it brought go on working";

    // Once the window has passed, an address that brought nothing since
    // makes way for a new one.
    const QDateTime afterwards = start.addSecs(75);
    EXPECT_FALSE(limit.admit(QStringLiteral("172.16.0.1"), QStringLiteral("c"), afterwards, kept));
}

} // namespace
} // namespace tavelo
