/*
 * Sorts a log line into a tone by case-sensitive word tests, where the first matching group
 * decides.
 */
#include "tavelo_desktop/logic/usb_log_tone.h"

namespace tavelo {

UsbLogTone usbLogTone(const QString& line)
{
    auto any = [&line](std::initializer_list<QStringView> words) {
        for (QStringView word : words) {
            if (line.contains(word))
                return true;
        }
        return false;
    };
    // Tested before success, so a line with both "Failed" and "✓" is an error.
    if (any({u"ERROR", u"Failed", u"✗"}))
        return UsbLogTone::error;
    if (any({u"SUCCESS", u"✅", u"✓"}))
        return UsbLogTone::success;
    if (any({u"WARNING", u"Warning"}))
        return UsbLogTone::warning;
    if (line.startsWith(u'═'))
        return UsbLogTone::rule;
    return UsbLogTone::plain;
}

} // namespace tavelo
