// The activity log's colours: the first rule that matches a line wins.

#include "tavelo_desktop/logic/usb_log_tone.h"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(UsbLogTone, RulesApplyInOrder)
{
    const std::pair<const char*, UsbLogTone> cases[] = {
        {"ERROR: esptool not available", UsbLogTone::error},
        {"Failed to fetch versions: 503", UsbLogTone::error},
        {"✗ port busy", UsbLogTone::error},
        {"✅ FLASH SUCCESSFUL", UsbLogTone::success},
        {"SUCCESS", UsbLogTone::success},
        {"✓ done", UsbLogTone::success},
        {"Erase warning: busy", UsbLogTone::plain}, // lower-case "warning" is not a warning
        {"Warning: slow link", UsbLogTone::warning},
        {"WARNING: retry", UsbLogTone::warning},
        {"══════════", UsbLogTone::rule},
        {"Port: COM3", UsbLogTone::plain},
        {"", UsbLogTone::plain},
        // Earlier rules win over later ones.
        {"✅ SUCCESS after ERROR", UsbLogTone::error},
        {"══ WARNING ══", UsbLogTone::warning},
        {"Warning ✓", UsbLogTone::success},
    };
    for (const auto& [line, tone] : cases)
        EXPECT_EQ(usbLogTone(QString::fromUtf8(line)), tone) << line;
}
