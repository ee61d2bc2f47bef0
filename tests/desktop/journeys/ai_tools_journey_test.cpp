// The AI keys stored in the AI settings are the ones the photo editor's AI
// tools use, whichever page opened the editor, also after a restart.

#include "journey_steps.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/fake_ble_central.h"
#include "tests/support/test_http_peer.h"

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// What the image analysis service answers: a score and a few suggestions.
QByteArray analysisAnswer()
{
    const Json analysis = {{"suitability_score", 8},
                           {"scene_type", "landscape"},
                           {"enhancement_suggestions", Json::array({"Lift the shadows"})}};
    // The analysis travels as text: dump() turns it into a string inside the message's content, so
    // the editor has to parse JSON twice, first the chat answer and then its content.
    const Json message = {{"role", "assistant"}, {"content", analysis.dump()}};
    return QByteArray::fromStdString(Json{{"choices", Json::array({Json{{"message", message}}})}}.dump());
}

// Runs once before and once after the restart, so it relies on nothing left open by an earlier
// call. A failed ASSERT here ends only this helper, and the test goes on after it.
void analyseFromTheFramePage(Journey& journey)
{
    journey.click(QStringLiteral("Frame A1B2C3"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Photo Library")));
    // Both pictures of the Garden folder have to be counted before one of them is clicked.
    ASSERT_TRUE(journey.waitFor([&] { return journey.showsContaining(QStringLiteral("2 photos")); },
                                QStringLiteral("the frame's library")));
    journey.clickPhoto(QStringLiteral("chelsea.png"));
    ASSERT_TRUE(journey.waitForText(QStringLiteral("Analyze")));
    ASSERT_TRUE(journey.waitUntilGone(QStringLiteral("Loading image...")));
    // Read just before the click, so requests of an earlier pass do not count and exactly one new
    // one is expected.
    const int before = journey.openAi().requestCount();
    journey.click(QStringLiteral("Analyze"));
    // The score 8 from analysisAnswer(), shown out of ten.
    EXPECT_TRUE(journey.waitForText(QStringLiteral("8/10")));
    EXPECT_FALSE(journey.shows(QStringLiteral("OpenAI API Key Required")));
    EXPECT_EQ(journey.openAi().requestCount(), before + 1);
    EXPECT_TRUE(journey.openAi().lastRequest().header("Authorization").contains("sk-journey-key"));
}

TEST(AiToolsJourney, TheEditorOnAFramesPageAnalysesWithTheStoredKeys)
{
    Journey journey;
    journey.bluetooth().supported = false;
    journey.openAi().answer("POST", QStringLiteral("/v1/chat/completions"), HttpAnswer::json(analysisAnswer()));
    const QString garden = journey.photoFolder(QStringLiteral("Garden"), {"chelsea.png", "coffee.png"});
    journey.start();

    storeOpenAiKey(journey);

    addFrameInWizard(journey, FrameMode::home, garden);
    openTheNewFrame(journey);
    analyseFromTheFramePage(journey);

    // No key is entered again after this, so the second pass can only succeed with the stored one.
    journey.restart();
    analyseFromTheFramePage(journey);
}

} // namespace
} // namespace tavelo::testing
