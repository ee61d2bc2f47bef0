// Decision rules shared by the frame screens, the wizard and the senders.
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/transfer_selection.h"
#include "tavelo_shared/util/json.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tavelo;

// The saved schedule is compared with what the frame reports after connecting. Nothing saved means
// no message, full agreement means success, and a difference in any value tested gives the refusal
// text. The third value is the interval in minutes, reported as the frame's first and the saved
// one second.
TEST(PendingSchedule, ResolutionAfterConnect)
{
    EXPECT_FALSE(resolvePendingAfterConnect(std::nullopt, {7, 22, 30}).message);
    const PendingSchedule pending{7, 22, 30};
    EXPECT_EQ(resolvePendingAfterConnect(pending, {7, 22, 30}).message,
              QStringLiteral("✓ Saved schedule sent to frame"));
    EXPECT_EQ(resolvePendingAfterConnect(pending, {7, 22, 60}).message,
              QStringLiteral("✗ Frame kept its schedule (60 min) — saved 30 min was not accepted"));
    // Whichever value differs, the wording names the intervals.
    EXPECT_EQ(resolvePendingAfterConnect(pending, {8, 22, 30}).message,
              QStringLiteral("✗ Frame kept its schedule (30 min) — saved 30 min was not accepted"));
}

// The first argument is the new reading, the second what is shown now, and the third the time
// stamp of a pending settings change, if there is one.
TEST(RemotePoll, ChangesAndSettingsStamp)
{
    const QDateTime shown(QDate(2025, 4, 1), QTime(10, 0), Qt::UTC);
    RemoteFrameFacts facts{80, QStringLiteral("a.jpg"), QStringLiteral("/a.jpg"), shown, std::nullopt, false};

    auto same = evaluateRemotePoll(facts, facts, std::nullopt);
    EXPECT_FALSE(same.changed);
    EXPECT_FALSE(same.clearPending);

    // The facts are identical here, yet the poll counts as changed: a display time later than the
    // stamp clears the pending state, and that alone needs a refresh.
    auto stampBefore = evaluateRemotePoll(facts, facts, shown.addSecs(-1));
    EXPECT_TRUE(stampBefore.changed);
    EXPECT_TRUE(stampBefore.clearPending);

    // The comparison is strict. A display time equal to the stamp leaves the pending state in
    // place, while one second later clears it.
    auto stampEqual = evaluateRemotePoll(facts, facts, shown);
    EXPECT_FALSE(stampEqual.changed);
    EXPECT_FALSE(stampEqual.clearPending);

    // From here each case copies the facts and alters one field, so a failure points to the field
    // that the comparison missed.
    auto noBattery = facts;
    noBattery.batteryPercentage.reset();
    EXPECT_TRUE(evaluateRemotePoll(noBattery, facts, std::nullopt).changed);

    auto usb = facts;
    usb.usbPowerConnected = true;
    EXPECT_TRUE(evaluateRemotePoll(usb, facts, std::nullopt).changed);

    auto renamed = facts;
    renamed.displayName = QStringLiteral("b.jpg");
    EXPECT_TRUE(evaluateRemotePoll(renamed, facts, std::nullopt).changed);

    // Same instant but one side local: a different time.
    auto local = facts;
    // QDateTime's own == treats these two as equal because they are the same instant, so the rule
    // has to look at more than that.
    local.displayTime = shown.toLocalTime();
    EXPECT_TRUE(evaluateRemotePoll(local, facts, std::nullopt).changed);

    auto checkIn = facts;
    checkIn.nextCheckIn = shown;
    EXPECT_TRUE(evaluateRemotePoll(checkIn, facts, std::nullopt).changed);
}

// An exact id is tried first. After that a frame matches when both ids end in the same six
// hexadecimal characters, whatever their case: "local-a1b2c3" finds "XYZ-A1B2C3".
TEST(FirstCheckIn, ExactThenHexSuffix)
{
    const QDateTime seenA(QDate(2025, 1, 1), QTime(9, 0));
    const QDateTime seenB(QDate(2025, 1, 2), QTime(9, 0));
    FrameConfig a;
    a.id = QStringLiteral("XYZ-A1B2C3");
    a.lastSeen = seenA;
    FrameConfig b;
    b.id = QStringLiteral("frame-xyz123");
    b.lastSeen = seenB;
    // This frame has no lastSeen on purpose. A lookup that skipped it for that reason would return
    // the time of the frame with the same suffix.
    FrameConfig exact;
    exact.id = QStringLiteral("local-a1b2c3");

    EXPECT_EQ(lastSeenForProvisionedFrame({a, b}, QStringLiteral("local-a1b2c3")), seenA);
    // An exact match wins, even without a time.
    EXPECT_EQ(lastSeenForProvisionedFrame({a, exact}, QStringLiteral("local-a1b2c3")), std::nullopt);
    // Not hexadecimal: only the exact identifier counts.
    EXPECT_EQ(lastSeenForProvisionedFrame({a, b}, QStringLiteral("other-xyz123")), std::nullopt);
    // The same non-hexadecimal ending is fine when the whole id matches.
    EXPECT_EQ(lastSeenForProvisionedFrame({a, b}, QStringLiteral("frame-xyz123")), seenB);
    EXPECT_EQ(lastSeenForProvisionedFrame({a}, QStringLiteral("ffffff")), std::nullopt);
}

// The name is built from the id's last six characters in upper case, after trimming:
// "local-0123abcdef" gives ABCDEF. Five characters after the dash are too few, and the long id at
// the end gives no name although its last six, "00beef", are hexadecimal.
TEST(ApIdentity, DerivedNames)
{
    EXPECT_EQ(deriveApSsidFromFrameId(QStringLiteral("local-0123abcdef")), QStringLiteral("Tavelo-ABCDEF"));
    EXPECT_EQ(deriveApSsidFromFrameId(QStringLiteral("  a1b2c3 ")), QStringLiteral("Tavelo-A1B2C3"));
    EXPECT_EQ(deriveApSsidFromFrameId(QStringLiteral("local-abcde")), std::nullopt);
    EXPECT_EQ(deriveApSsidFromFrameId(QStringLiteral("frame-xyz123")), std::nullopt);
    EXPECT_EQ(deriveApSsidFromFrameId(QStringLiteral("3f2a9c1e-0000-4b00-8000-00000000beef")), std::nullopt);
}

// The arguments are the stored network name, the frame's id and the name reported by the access
// point. Case and outer blanks are ignored when names are compared.
TEST(ApIdentity, Resolution)
{
    const auto ap = QStringLiteral("Tavelo-A1B2C3");
    EXPECT_EQ(resolveApIdentity(ap, QStringLiteral("x"), QStringLiteral("tavelo-a1b2c3 ")), ApIdentity::match);
    EXPECT_EQ(resolveApIdentity(ap, QStringLiteral("x"), QStringLiteral("Tavelo-FFFFFF")), ApIdentity::mismatch);
    // The general name "Tavelo Frame" does not tell one frame from another, so it must not be
    // taken as a mismatch. The same goes for a missing or blank name.
    EXPECT_EQ(resolveApIdentity(ap, QStringLiteral("x"), QStringLiteral("Tavelo Frame")), ApIdentity::unverifiable);
    EXPECT_EQ(resolveApIdentity(ap, QStringLiteral("x"), std::nullopt), ApIdentity::unverifiable);
    EXPECT_EQ(resolveApIdentity(ap, QStringLiteral("x"), QStringLiteral("  ")), ApIdentity::unverifiable);
    // There is no stored name and the id gives none, so there is nothing to compare "Home" with.
    EXPECT_EQ(resolveApIdentity(std::nullopt, QStringLiteral("frame-xyz"), QStringLiteral("Home")),
              ApIdentity::unverifiable);
    // A blank stored name counts as missing, and the name is derived from the id instead:
    // "local-0a1b2c" gives "Tavelo-0A1B2C".
    EXPECT_EQ(resolveApIdentity(QStringLiteral(" "), QStringLiteral("local-0a1b2c"), QStringLiteral("TAVELO-0A1B2C")),
              ApIdentity::match);
}

// A single contradiction outweighs any agreement: a matching name with a foreign id is a mismatch,
// and so is the reverse. Facts that say nothing are passed over, and with none left the answer is
// unverifiable.
TEST(ApIdentity, EveryFactTheAccessPointGivesHasToAgree)
{
    FrameConfig office;
    office.id = QStringLiteral("local-b4c5d6");
    office.apSSID = QStringLiteral("Tavelo-B4C5D6");
    FrameConfig served; // a home frame: no access-point name, an id that names none
    served.id = QStringLiteral("kitchen-frame");
    struct Case {
        const char* info;
        const FrameConfig* frame;
        ApIdentity identity;
    };
    // A bare "B4C5D6" matches "local-b4c5d6" by its last six characters, and a blank id counts as
    // not reported. The home frame has no name to compare, so only a reported id can settle it
    // either way.
    const Case cases[] = {
        {R"({"ssid":"Tavelo-B4C5D6"})", &office, ApIdentity::match},
        {R"({"ssid":"Tavelo-FAKE01"})", &office, ApIdentity::mismatch},
        {R"({"binary_size":960000})", &office, ApIdentity::unverifiable}, // "Tavelo Frame"
        // The frame's own id, where it reports one, counts as much as the name.
        {R"({"ssid":"Tavelo-B4C5D6","frame_id":"local-b4c5d6"})", &office, ApIdentity::match},
        {R"({"ssid":"Tavelo-B4C5D6","frame_id":"local-ffffff"})", &office, ApIdentity::mismatch},
        {R"({"ssid":"Tavelo-FAKE01","frame_id":"local-b4c5d6"})", &office, ApIdentity::mismatch},
        {R"({"frame_id":"B4C5D6"})", &office, ApIdentity::match},
        {R"({"frame_id":" "})", &office, ApIdentity::unverifiable},
        {R"({"ssid":"Tavelo-FAKE01"})", &served, ApIdentity::unverifiable},
        {R"({"ssid":"Tavelo-FAKE01","frame_id":"kitchen-frame"})", &served, ApIdentity::match},
        {R"({"ssid":"Tavelo-FAKE01","frame_id":"local-fake01"})", &served, ApIdentity::mismatch},
    };
    for (const Case& c : cases) {
        // The parsed value is dereferenced without a check, so each case has to be valid JSON.
        const AccessPointFacts facts = AccessPointFacts::fromTransferInfo(*parseJson(QByteArray(c.info)));
        EXPECT_EQ(identifyAccessPoint(*c.frame, facts), c.identity) << c.info << " " << c.frame->id.toStdString();
    }

    // The detector's reading: off a frame's access point nothing is known.
    ConnectionContext home;
    // Home network mode yields no facts at all, so the answer is unverifiable and not a mismatch.
    home.mode = ConnectionMode::homeNetwork;
    EXPECT_EQ(identifyAccessPoint(office, AccessPointFacts::of(home)), ApIdentity::unverifiable);
    ConnectionContext onAp;
    onAp.mode = ConnectionMode::directTransfer;
    onAp.ssid = QStringLiteral("Tavelo Frame");
    // The network name above is the general one and settles nothing, which leaves the reported id
    // to give the mismatch.
    onAp.transferInfo = *parseJson(QByteArray(R"({"frame_id":"local-ffffff"})"));
    EXPECT_EQ(identifyAccessPoint(office, AccessPointFacts::of(onAp)), ApIdentity::mismatch);
}

// A name is recorded only when the frame neither stores one nor has an id that gives one, the
// access point reports a distinguishing name, no other frame owns it, and no frame id is reported.
// The name is trimmed before it is returned.
TEST(ApIdentity, AFrameWithNoWifiNameTakesTheOneJoinedForItUnlessItIsAnothers)
{
    FrameConfig hall; // a home frame from an older version: no Wi-Fi name, an id that gives none
    hall.id = QStringLiteral("tavelo-hall");
    FrameConfig office;
    office.id = QStringLiteral("local-b4c5d6");
    office.apSSID = QStringLiteral("Tavelo-B4C5D6");
    // The same frame with a name already stored, to show that an existing name is never replaced,
    // not even by an equal one.
    FrameConfig named = hall;
    named.apSSID = QStringLiteral("Tavelo-A1B2C3");
    FrameConfig derived; // its id gives its name
    derived.id = QStringLiteral("local-a1b2c3");
    struct Case {
        const char* info;
        const FrameConfig* frame;
        std::optional<QString> taken;
    };
    const Case cases[] = {
        {R"({"ssid":" Tavelo-A1B2C3 "})", &hall, QStringLiteral("Tavelo-A1B2C3")},
        {R"({"ssid":"Tavelo-A1B2C3"})", &named, std::nullopt},
        {R"({"ssid":"Tavelo-A1B2C3"})", &derived, std::nullopt},
        {R"({"binary_size":960000})", &hall, std::nullopt},   // names no network: "Tavelo Frame"
        {R"({"ssid":"Tavelo-B4C5D6"})", &hall, std::nullopt}, // Office's network
        {R"({"ssid":"Tavelo-A1B2C3","frame_id":"local-ffffff"})", &hall, std::nullopt}, // another frame by its id
        {R"({"ssid":"Tavelo-A1B2C3","frame_id":"tavelo-hall"})", &hall, std::nullopt},  // told apart by its id
    };
    for (const Case& c : cases) {
        const AccessPointFacts facts = AccessPointFacts::fromTransferInfo(*parseJson(QByteArray(c.info)));
        // The list holds the frame itself as well as Office. Office is what blocks
        // "Tavelo-B4C5D6", while the frame's own entry must not block anything.
        EXPECT_EQ(joinedWifiNameToRecord(*c.frame, {*c.frame, office}, facts), c.taken)
            << c.info << " " << c.frame->id.toStdString();
    }
}

// The first half finds a label for the access point, the second puts it into the message. That
// label may be missing, so the message needs a form without the brackets.
TEST(ApIdentity, TheUserIsToldWhoseAccessPointItIsAndWhichToJoin)
{
    FrameConfig office;
    office.id = QStringLiteral("local-b4c5d6");
    office.name = QStringLiteral("Office");
    office.apSSID = QStringLiteral("Tavelo-B4C5D6");
    FrameConfig kitchen;
    kitchen.id = QStringLiteral("local-fake01");
    kitchen.name = QStringLiteral("Kitchen");
    kitchen.apSSID = QStringLiteral("Tavelo-FAKE01");
    const auto on = [](const char* info) { return AccessPointFacts::fromTransferInfo(*parseJson(QByteArray(info))); };

    // A known frame is given by its own name, even when the case of the network name differs. An
    // unknown one is given by its network name, and the general name gives nothing.
    EXPECT_EQ(frameOnAccessPoint({office, kitchen}, on(R"({"ssid":"tavelo-fake01"})")), QStringLiteral("Kitchen"));
    EXPECT_EQ(frameOnAccessPoint({office}, on(R"({"ssid":"Tavelo-FAKE01"})")), QStringLiteral("Tavelo-FAKE01"));
    EXPECT_EQ(frameOnAccessPoint({office}, on(R"({"binary_size":960000})")), std::nullopt);

    EXPECT_EQ(otherFrameMessage(QStringLiteral("Kitchen"), QStringLiteral("Office")),
              QStringLiteral("This computer is connected to a different frame (Kitchen). Connect to Office and try "
                             "again."));
    EXPECT_EQ(otherFrameMessage(std::nullopt, QStringLiteral("Office")),
              QStringLiteral("This computer is connected to a different frame. Connect to Office and try again."));
}

// Outer blanks go, a run of spaces becomes one, and other characters turn into "_": each accented
// letter and the tab give one. Control characters are replaced and not trimmed, so three of them
// leave "___". An empty result becomes "photo", and the length stops at 64.
TEST(ImageIds, Sanitise)
{
    EXPECT_EQ(sanitizeImageId(QStringLiteral("  Été  2024\tBeach ")), "_t_ 2024_Beach");
    EXPECT_EQ(sanitizeImageId(QStringLiteral("\x01\x02\x03")), "___");
    EXPECT_EQ(sanitizeImageId(QString()), "photo");
    EXPECT_EQ(sanitizeImageId(QStringLiteral("   ")), "photo");
    EXPECT_EQ(sanitizeImageId(QString(100, QLatin1Char('a'))), QString(64, QLatin1Char('a')));
}

// The tag keeps files with the same name in different folders apart. A missing, blank or "."
// folder adds none, and both kinds of slash give the same tag, so an id does not depend on how the
// path was written.
TEST(ImageIds, FolderTag)
{
    EXPECT_EQ(frameImageIdForFile(QStringLiteral("IMG 1"), QStringLiteral(".")), "IMG 1");
    EXPECT_EQ(frameImageIdForFile(QStringLiteral("IMG 1"), QStringLiteral("  ")), "IMG 1");
    EXPECT_EQ(frameImageIdForFile(QStringLiteral("IMG 1"), std::nullopt), "IMG 1");
    // FNV-1a of "a/b" is 0x3a8e75c1 (the low 16 bits are the tag).
    EXPECT_EQ(frameImageIdForFile(QStringLiteral("x"), QStringLiteral("a/b")), "x 75c1");
    EXPECT_EQ(frameImageIdForFile(QStringLiteral("x"), QStringLiteral("a\\b")), "x 75c1");
    EXPECT_NE(frameImageIdForFile(QStringLiteral("x"), QStringLiteral("a/c")), "x 75c1");

    const QString longName(70, QLatin1Char('n'));
    const QString id = frameImageIdForFile(longName, QStringLiteral("trips/2024"));
    // The name is shortened before the tag is added, never the tag: 59 characters, one space and
    // four hexadecimal digits make 64.
    EXPECT_EQ(id.size(), 64);
    EXPECT_TRUE(id.startsWith(QString(59, QLatin1Char('n')) + QLatin1Char(' ')));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{4}$")).match(id.right(4)).hasMatch()) << id.toStdString();
}

TEST(TransferSelection, SelectAllRules)
{
    const QList<int> library{1, 2, 3, 4};
    // The result follows the library's order, not the order of selection, and 9 is dropped because
    // the library no longer has it.
    EXPECT_EQ(selectionStillInLibrary<int>({4, 9, 2}, library), QList<int>({2, 4}));
    EXPECT_TRUE(selectionStillInLibrary<int>({}, library).isEmpty());

    // An empty visible list does not count as fully selected. Otherwise the button would offer to
    // deselect when nothing is shown.
    EXPECT_FALSE(allVisibleSelected<int>({}, {1}));
    EXPECT_EQ(selectAllLabel<int>({}, {1}), "Select All");
    EXPECT_EQ(toggleSelectAll<int>({}, {1}), QList<int>({1}));

    // The selected 3 is not visible and does not affect the label. Toggling then removes only the
    // visible 1 and 2, so the hidden selection is kept.
    EXPECT_EQ(selectAllLabel<int>({1, 2}, {2, 1, 3}), "Deselect All");
    EXPECT_EQ(toggleSelectAll<int>({1, 2}, {2, 1, 3}), QList<int>({3}));
    EXPECT_EQ(selectAllLabel<int>({1, 2}, {1}), "Select All");
    // With part of the list selected, the existing selection stays in front in its own order and
    // only the missing 2 is added, so 1 does not appear twice.
    EXPECT_EQ(toggleSelectAll<int>({1, 2}, {3, 1}), QList<int>({3, 1, 2}));
}

// Only exactly one photo takes the singular wording; zero is worded like the larger counts.
TEST(TransferSelection, NeedsConnectionMessage)
{
    EXPECT_EQ(transferNeedsConnectionMessage(1),
              "Connect to the frame first, then tap Transfer All to send this photo.");
    EXPECT_EQ(transferNeedsConnectionMessage(0),
              "Connect to the frame first, then tap Transfer All to send these 0 photos.");
    EXPECT_EQ(transferNeedsConnectionMessage(5),
              "Connect to the frame first, then tap Transfer All to send these 5 photos.");
}
