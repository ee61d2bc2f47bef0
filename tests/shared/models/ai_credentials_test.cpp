/*
 * Checks the record of four optional service keys and the store that keeps it. The record is
 * tested for its JSON form, its trimming and a printed form that names services without their
 * keys. The store loads and saves through coroutines, run to completion here with QCoro::waitFor,
 * against secret stores that work, refuse or are locked. A save goes to the secret store alone,
 * while a load can still fall back to an older copy in preferences. saveChanges merges a form's
 * edits into the stored record, for which it must first be able to read that record.
 */
#include "tavelo_shared/models/ai_credentials.h"
#include "tavelo_shared/models/json_read.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include "tests/support/locked_secret_store.h"
#include "tests/support/refusing_secret_store.h"

#include <QCoroTask>
#include <gtest/gtest.h>

using namespace tavelo;

TEST(AiCredentials, JsonWritesAllFourKeysWithNullsAndReadsBack)
{
    EXPECT_EQ(dumpJson(AiCredentials{}.toJson()),
              R"({"openai_api_key":null,"gemini_api_key":null,"replicate_api_key":null,"comfy_cloud_api_key":null})");
    // Three states in one record: set, absent and empty. The empty string must come back as an
    // empty string and not turn into null.
    const AiCredentials c{"sk-1", std::nullopt, "", "cc"};
    const AiCredentials back = AiCredentials::fromJson(c.toJson());
    EXPECT_EQ(back.openaiApiKey, QString("sk-1"));
    EXPECT_FALSE(back.geminiApiKey);
    EXPECT_EQ(back.replicateApiKey, QString(""));
    EXPECT_EQ(back.comfyCloudApiKey, QString("cc"));
    // A value of the wrong type fails the read instead of passing for a missing key.
    EXPECT_THROW(AiCredentials::fromJson(Json::parse(R"({"gemini_api_key": 5})")), JsonReadError);
}

TEST(AiCredentials, PresenceAndPrintedFormNeverShowAKey)
{
    // An empty OpenAI key counts as absent, whereas Replicate is listed as soon as its value is
    // not null, even when empty.
    const AiCredentials emptyKeys{"", std::nullopt, "", std::nullopt};
    EXPECT_EQ(emptyKeys.toString(), "AiCredentials(Replicate)");
    EXPECT_FALSE(emptyKeys.hasOpenAi());
    EXPECT_EQ(AiCredentials{}.toString(), "AiCredentials(none)");

    const AiCredentials all{"sk-secret", "g-secret", "r-secret", "c-secret"};
    EXPECT_EQ(all.toString(), "AiCredentials(OpenAI, Gemini, Replicate, ComfyCloud)");
    EXPECT_TRUE(all.hasGemini());
    EXPECT_TRUE(all.hasComfyCloud());
    EXPECT_FALSE(AiCredentials{.comfyCloudApiKey = ""}.hasComfyCloud());

    // Trimming covers tabs and line breaks as well as spaces, and a key of nothing but blanks
    // becomes null rather than an empty string.
    const AiCredentials t = AiCredentials{"  sk-1 ", "   ", std::nullopt, "\tc\n"}.trimmed();
    EXPECT_EQ(t.openaiApiKey, QString("sk-1"));
    EXPECT_FALSE(t.geminiApiKey);
    EXPECT_EQ(t.comfyCloudApiKey, QString("c"));
}

TEST(AiCredentialsStore, ARefusedSaveSaysWhyAndWritesNothingElsewhere)
{
    ScopedMemoryPreferences prefs;
    tavelo::testing::RefusingSecretStore keychain;
    const AiCredentialsStore store(keychain, prefs.store);
    const AiCredentials c{"sk-new-secret", std::nullopt, std::nullopt, std::nullopt};
    const SecretWriteResult saved = QCoro::waitFor(store.save(c));
    EXPECT_FALSE(saved);
    // The result converts to false and carries the text that tells the user why.
    EXPECT_EQ(saved.reason, kNoKeyringMessage);
    // A refused key must not end up in preferences as a fallback, since it would lie there as
    // plain text.
    EXPECT_TRUE(prefs.store.keys().isEmpty());
}

TEST(AiCredentialsStore, SavesToTheSecretStoreOnlyAndRemovesAPlainCopy)
{
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    QStringList logged;
    const LogSink previous = setLogSink([&](const QString& line) { logged << line; });

    // An older version kept the text in plain preferences: still read.
    prefs.store.setValue("ai_credentials", R"({"openai_api_key":"sk-old"})");
    const AiCredentialsStore store(secrets.store, prefs.store);
    // The secret store is still empty at this point, so the load falls back to the copy in
    // preferences.
    EXPECT_EQ(QCoro::waitFor(store.load()).openaiApiKey, QString("sk-old"));

    const AiCredentials c{"sk-new-secret", "gm-new-secret", std::nullopt, std::nullopt};
    EXPECT_TRUE(QCoro::waitFor(store.save(c)));
    // Must hold before the next line dereferences the result of peek.
    ASSERT_TRUE(secrets.store.peek("ai_credentials"));
    EXPECT_TRUE(secrets.store.peek("ai_credentials")->contains("sk-new-secret"));
    // A successful save also removes the old plain copy.
    EXPECT_FALSE(prefs.store.contains("ai_credentials"));
    // Both new keys contain the word "secret", so one search finds either of them under whatever
    // preference key it might have been written.
    for (const QString& key : prefs.store.keys())
        EXPECT_FALSE(prefs.store.getString(key).contains("secret")) << key.toStdString();

    const AiCredentials loaded = QCoro::waitFor(store.load());
    EXPECT_EQ(loaded.openaiApiKey, QString("sk-new-secret"));
    EXPECT_EQ(loaded.geminiApiKey, QString("gm-new-secret"));
    for (const QString& line : logged)
        EXPECT_FALSE(line.contains("secret")) << line.toStdString();
    // The sink refers to the local list, so the former one is put back before that list goes out
    // of scope.
    setLogSink(previous);
}

TEST(AiCredentialsStore, UnreadableTextGivesTheEmptyRecordAndALogLineWithoutTheText)
{
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    QStringList logged;
    const LogSink previous = setLogSink([&](const QString& line) { logged << line; });

    // getAiCredentials takes no store, so it works on the scoped ones set up above. Having no
    // stored record is a normal state and logs nothing.
    EXPECT_EQ(QCoro::waitFor(getAiCredentials()).toString(), "AiCredentials(none)");
    EXPECT_TRUE(logged.isEmpty());

    // One text is valid JSON with a wrong type, the other is no JSON at all. In the first the
    // readable Gemini key is dropped too: a record is read whole or not at all.
    for (const char* bad : {R"({"openai_api_key": 42, "gemini_api_key": "gm-secret"})", "sk-secret not json"}) {
        logged.clear();
        QCoro::waitFor(secrets.store.write("ai_credentials", bad));
        EXPECT_EQ(QCoro::waitFor(getAiCredentials()).toString(), "AiCredentials(none)");
        ASSERT_EQ(logged.size(), 1) << bad;
        EXPECT_TRUE(logged[0].contains("Failed to parse AI credentials: "));
        // Both texts contain the word, so an error message that quoted its input would fail here.
        EXPECT_FALSE(logged[0].contains("secret")) << logged[0].toStdString();
    }
    setLogSink(previous);
}

// A form that could not show the stored keys saves only the keys typed: the
// others stay as the keyring holds them, and while it stays locked nothing is written.
TEST(AiCredentialsStore, SavingTheChangesOfAFormThatCouldNotReadTheKeysKeepsTheOthers)
{
    ScopedMemoryPreferences prefs;
    tavelo::testing::LockedSecretStore keyring;
    const AiCredentialsStore store(keyring, prefs.store);
    const AiCredentials kept{"sk-kept", "gm-kept", "r8-kept", std::nullopt};
    ASSERT_TRUE(QCoro::waitFor(store.save(kept)));
    const QString before = *keyring.peek(AiCredentialsStore::key);

    keyring.locked = true;
    const AiCredentials typed{std::nullopt, " gm-new ", std::nullopt, std::nullopt};
    // The second argument is what the form had shown: an empty record, because the keys could not
    // be read.
    const AiCredentialsStore::SavedChanges held = QCoro::waitFor(store.saveChanges(typed, AiCredentials{}));
    EXPECT_FALSE(held.written);
    EXPECT_EQ(held.unreadable, kKeyringLockedMessage);
    EXPECT_EQ(keyring.peek(AiCredentialsStore::key), before);
    // The one write counted is the save of the kept keys before the lock.
    EXPECT_EQ(keyring.writes, 1) << "no write while the stored keys are not read";

    keyring.locked = false;
    struct Case {
        const char* name;
        AiCredentials entered;
        AiCredentials shown;
        AiCredentials expected;
    };
    // A field counts as changed when what was entered, once trimmed, differs from what was shown.
    // Blank over nothing shown is no change, so the stored key stays. In the last case the OpenAI
    // key was shown and then left out, so it is removed, while the other two match what was shown
    // and stay.
    const Case cases[] = {
        {"a key typed goes over its stored one only", typed, {}, {"sk-kept", "gm-new", "r8-kept", std::nullopt}},
        {"a new key beside the stored ones",
         {std::nullopt, std::nullopt, std::nullopt, "cc-new"},
         {},
         {"sk-kept", "gm-kept", "r8-kept", "cc-new"}},
        {"a field typed in and emptied again changes nothing", {"", "  ", std::nullopt, std::nullopt}, {}, kept},
        {"a key shown and cleared is removed",
         {std::nullopt, "gm-kept", "r8-kept", std::nullopt},
         kept,
         {std::nullopt, "gm-kept", "r8-kept", std::nullopt}},
    };
    for (const Case& c : cases) {
        // Each case starts again from the same stored record, so the order of the cases does not
        // matter.
        ASSERT_TRUE(QCoro::waitFor(store.save(kept)));
        const AiCredentialsStore::SavedChanges saved = QCoro::waitFor(store.saveChanges(c.entered, c.shown));
        ASSERT_TRUE(saved.written) << c.name;
        EXPECT_FALSE(saved.unreadable) << c.name;
        const AiCredentials now = QCoro::waitFor(store.load());
        // Comparing the JSON covers all four keys at once, nulls included.
        EXPECT_EQ(now.toJson(), c.expected.toJson()) << c.name;
        EXPECT_EQ(saved.credentials.toJson(), c.expected.toJson()) << c.name;
    }
}
