/*
 * Pins the rules behind the steps for setting up a frame: reading and checking its Wi-Fi name,
 * deriving the access point password, deciding when a credential is complete, and choosing the
 * panel width, texts and server address. The name rules build on one prefix, which some match
 * exactly and others in any case. The functions depend only on their arguments; even the network
 * interfaces are passed in as plain facts.
 */
#include "tavelo_desktop/logic/onboarding_rules.h"

#include <gtest/gtest.h>

using namespace tavelo;
using namespace tavelo::onboarding;

TEST(OnboardingRules, AccessPointPasswordIsTheCodeAndTheSixDigitsAfterTavelo)
{
    struct Case {
        const char* code;
        const char* name;
        std::optional<QString> password;
    };
    // The password is the code followed by the six hex digits, both in upper case. There is none
    // if fewer than six digits follow the prefix or, as with the G in "A1B2CG", one of them is not
    // hex.
    const Case cases[] = {
        {"AB12", "Tavelo-a1b2c3", QString("AB12A1B2C3")},
        {"ab12", "Tavelo-A1B2C3", QString("AB12A1B2C3")},
        {"AB12", "My Tavelo-A1B2C3-extra", QString("AB12A1B2C3")}, // more may follow, anywhere in the name
        {"AB12", "TaveloWake-A1B2C3", std::nullopt},               // "Tavelo-" must come directly before
        {"AB12", "tavelo-A1B2C3", std::nullopt},                   // the prefix is exact case
        {"AB12", "Tavelo-A1B", std::nullopt},
        {"AB12", "Tavelo-A1B2CG", std::nullopt},
        {"AB12", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(buildApPassword(c.code, c.name), c.password) << c.name;
}

TEST(OnboardingRules, FrameIdentifierDropsTheExactPrefixOnly)
{
    EXPECT_EQ(frameIdFromWifiName("Tavelo-A1B2C3"), "A1B2C3");
    // This prefix is dropped here as well, although such a name yields no access point password. A
    // name without either prefix comes back whole.
    EXPECT_EQ(frameIdFromWifiName("TaveloWake-A1B2C3"), "A1B2C3");
    EXPECT_EQ(frameIdFromWifiName("tavelo-a1b2c3"), "tavelo-a1b2c3");
    EXPECT_EQ(frameIdFromWifiName("Tavelo-Tavelo-A1"), "Tavelo-A1"); // first match only
    EXPECT_EQ(frameIdFromWifiName("Kitchen"), "Kitchen");
}

TEST(OnboardingRules, TypedNamesAreCheckedAndRewritten)
{
    // Surrounding spaces and case are ignored, and the digits after the prefix need not be
    // complete.
    EXPECT_TRUE(looksLikeFrameWifiName("  TAVELO-a1 "));
    EXPECT_FALSE(looksLikeFrameWifiName("Tavelo_A1B2C3"));
    EXPECT_EQ(normalisedFrameWifiName(" tavelo-a1b2c3 "), "Tavelo-A1B2C3");
    // Rewriting trims and fixes the case but does not check the length, so this result still gives
    // no password in buildApPassword.
    EXPECT_EQ(normalisedFrameWifiName("tavelo-a1b"), "Tavelo-A1B");
}

TEST(OnboardingRules, CredentialIsCompleteWithFourCodeCharactersOrEightPasswordCharacters)
{
    EXPECT_TRUE(isCredentialComplete(false, "AB12", ""));
    EXPECT_FALSE(isCredentialComplete(false, "AB1", ""));
    // The flag selects the password, so the complete code is ignored. Spaces are trimmed before
    // counting, which leaves 7 characters, one too few.
    EXPECT_FALSE(isCredentialComplete(true, "AB12", " ABCDEFG "));
    EXPECT_TRUE(isCredentialComplete(true, "", " ABCDEFGH "));
}

TEST(OnboardingRules, SheetWidthFollowsTheWindow)
{
    EXPECT_EQ(sheetWidth(1600), 520);
    EXPECT_EQ(sheetWidth(1201), 520);
    EXPECT_EQ(sheetWidth(1200), 520); // 45 % is 540, clamped
    // The width is 45 % of the window, held between 400 and 520: 1000 gives 450, while 800 would
    // give 360 and is raised to 400.
    EXPECT_EQ(sheetWidth(1000), 450);
    EXPECT_EQ(sheetWidth(800), 400);
    EXPECT_EQ(sheetWidth(600), 400);
}

TEST(OnboardingRules, TextsOfTheSteps)
{
    EXPECT_EQ(foundCountText(1), "1 frame found");
    EXPECT_EQ(foundCountText(2), "2 frames found");
    EXPECT_EQ(intervalHint(15), "Frequent changes use more battery — expect to charge more often.");
    EXPECT_EQ(intervalHint(30), "You can change this any time in the frame's settings.");
    EXPECT_EQ(stepLabels(FrameMode::home), QStringList({"Select", "Configure", "Photos", "Connect"}));
    EXPECT_EQ(stepLabels(FrameMode::standalone), QStringList({"Select", "Configure", "Connect"}));
    // The label depends on the mode as well as the step: at step 1 a standalone frame is ready to
    // be set up, while a home frame still has photos to choose.
    EXPECT_EQ(primaryLabel(1, FrameMode::standalone), "Set Up Frame");
    EXPECT_EQ(primaryLabel(1, FrameMode::home), "Continue");
    EXPECT_EQ(primaryLabel(3, FrameMode::home), "Set Up Frame");
}

TEST(OnboardingRules, RemoteServerHostNamesThePortOnlyWhenTheAddressDoes)
{
    EXPECT_EQ(remoteServerHost(QString("http://pi.local:8080/x")), "pi.local:8080");
    EXPECT_EQ(remoteServerHost(QString("https://photos.example.org")), "photos.example.org");
    EXPECT_EQ(remoteServerHost(QString("not a url")), "not a url");
    // The bracket is never closed, so this is no valid URL and the text comes back unchanged.
    EXPECT_EQ(remoteServerHost(QString("http://[::1")), "http://[::1");
    EXPECT_EQ(remoteServerHost(std::nullopt), "");
}

TEST(OnboardingRules, LocalServerUrlPrefersIPv4OfAnInterfaceThatIsUp)
{
    const InterfaceFacts loopback{true, true, {QHostAddress("127.0.0.1"), QHostAddress("::1")}};
    // Has a usable IPv4 address, so it would be picked if interfaces that are down were not
    // skipped.
    const InterfaceFacts down{false, false, {QHostAddress("10.0.0.9")}};
    const InterfaceFacts wifi{
        true, false, {QHostAddress("fe80::1"), QHostAddress("2001:db8::5"), QHostAddress("192.168.1.20")}};
    const InterfaceFacts v6only{true, false, {QHostAddress("fe80::2"), QHostAddress("2001:db8::7")}};
    const InterfaceFacts linkLocal4{true, false, {QHostAddress("169.254.3.4")}};

    // v6only comes before wifi, yet IPv4 wins over the order of the list.
    EXPECT_EQ(localServerUrl({loopback, down, v6only, wifi}), "http://192.168.1.20:8080");
    // Link-local addresses, fe80 and 169.254, are passed over, which leaves the global IPv6 one.
    // It needs brackets to keep its colons apart from the port.
    EXPECT_EQ(localServerUrl({loopback, down, v6only, linkLocal4}), "http://[2001:db8::7]:8080");
    EXPECT_EQ(localServerUrl({loopback, down, linkLocal4}), "http://localhost:8080");
    EXPECT_EQ(localServerUrl({}), "http://localhost:8080");
}
