/*
 * Builds one well-filled frame record that the JSON and copy tests start from. Each call returns a
 * fresh value, so a test may change its own without touching another's. Key lists and exact texts
 * in those tests depend on the values here, so a change here means a change there. apPassword
 * stays empty, and the test that needs it sets it.
 */
#pragma once
// A frame record with every field set, for the record's read and write tests.

#include "tavelo_desktop/models/frame_config.h"

namespace tavelo::test {

inline FrameConfig fullFrame()
{
    FrameConfig f;
    f.id = QStringLiteral("local-a1b2c3");
    f.name = QStringLiteral("Kitchen");
    f.orientation = QStringLiteral("landscape");
    // Like the orientation, the refresh interval and the scheduling flag, this differs from the
    // default, so a field lost on reading shows up.
    f.mode = FrameMode::standalone;
    f.apSSID = QStringLiteral("Tavelo-A1B2C3");
    f.localIP = QStringLiteral("10.0.0.9");
    f.homeSSID = QStringLiteral("Home");
    f.refreshIntervalMinutes = 30;
    f.wakeTime = QStringLiteral("07:00");
    f.sleepTime = QStringLiteral("23:00");
    f.schedulingEnabled = false;
    f.wakeHourStart = 7;
    f.updateIntervalMinutes = 45;
    f.activeHours = {9, 10, 22};
    f.pendingSchedule = PendingSchedule{7, 22, 30};
    // The 678 ms show whether a round trip keeps fractions of a second.
    f.syncedImages = {SyncedImage{QStringLiteral("img1"), QStringLiteral("/p/img1.jpg"), QStringLiteral("portrait"),
                                  QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 678)), QStringLiteral("local")}};
    f.sourceConfigs = {FrameSourceConfig::localFolder(QStringLiteral("P"), QStringLiteral("/p"))};
    f.cloudId = QStringLiteral("c1");
    f.ownerId = QStringLiteral("o1");
    f.lastSeen = QDateTime(QDate(2025, 1, 3), QTime(8, 0, 0, 1));
    f.currentDisplayPath = QStringLiteral("/p/img1.jpg");
    f.currentDisplayName = QStringLiteral("img1.jpg");
    // In UTC, unlike the other times here, so both written forms are covered.
    f.currentDisplayTime = QDateTime(QDate(2025, 1, 3), QTime(7, 0), Qt::UTC);
    f.pinnedImagePath = QStringLiteral("/p/pin.jpg");
    f.lastSettingsChangedAt = QDateTime(QDate(2025, 1, 1), QTime(1, 0));
    f.batteryPercentage = 55;
    f.usbPowerConnected = true;
    f.enablePreviewBuilds = true;
    f.firmwareOverrideVersion = QStringLiteral("1.2.3");
    f.lastKnownFirmwareVersion = QStringLiteral("1.2.0");
    f.displayModelKey = QStringLiteral("13_inch");
    f.blackAndWhite = true;
    return f;
}

} // namespace tavelo::test
