// What waits for the remote photo server, as the settings file keeps it:
// readable by older versions, bounded, and written once however many go.
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"

#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Counts the writes of what waits.
class CountingPreferences : public MemoryPreferences
{
public:
    // Both ways a value can leave or enter the store are overridden, so a save and a deletion each
    // count as a write.
    bool setValue(const QString& key, const QVariant& value) override
    {
        // The comparison adds 1 for the key of the waiting changes and 0 for another, before the
        // base class acts, so a call counts whatever it stores.
        writes += key == RemoteFrameChanges::kPreferenceKey;
        return MemoryPreferences::setValue(key, value);
    }
    bool remove(const QString& key) override
    {
        writes += key == RemoteFrameChanges::kPreferenceKey;
        return MemoryPreferences::remove(key);
    }
    int writes = 0;
};

class RemoteFrameChangesTest : public ::testing::Test
{
protected:
    // The store becomes the process-wide one here, so a test must build RemoteFrameChanges inside
    // its body. The destructor takes it out again before the member prefs is destroyed.
    RemoteFrameChangesTest() { Preferences::setInstance(&prefs); }
    ~RemoteFrameChangesTest() override { Preferences::setInstance(nullptr); }

    Json stored() const
    {
        // A missing or unparsable value becomes a null Json, whose size is 0, so the caller's
        // expectation fails instead of the parse.
        return parseJson(prefs.getString(RemoteFrameChanges::kPreferenceKey).toUtf8()).value_or(Json());
    }

    CountingPreferences prefs;
};

TEST_F(RemoteFrameChangesTest, AnOlderVersionsEntryCoversEveryFieldAndEntriesKeepWhatOlderVersionsRead)
{
    // The list is stored before the object that reads it exists. The bare 42 is no entry and is
    // dropped: two ids wait, not three.
    prefs.setValue(RemoteFrameChanges::kPreferenceKey,
                   QStringLiteral(R"([{"id": "old"}, {"id": "refused", "refused": "disk full"}, 42])"));
    RemoteFrameChanges changes;
    EXPECT_EQ(changes.waiting(true), (QStringList{"old", "refused"}));
    EXPECT_FALSE(changes.change(QStringLiteral("old"))->fields.has_value()) << "the id alone: every field";
    EXPECT_TRUE(changes.change(QStringLiteral("old"))->changes(QStringLiteral("name")));
    EXPECT_EQ(changes.refusal(QStringLiteral("refused")), QStringLiteral("disk full"));

    // Naming one field must not narrow an entry that already covers every field, or the rest of
    // its changes would be lost.
    changes.keepFields(QStringLiteral("old"), {QStringLiteral("name")});
    EXPECT_FALSE(changes.change(QStringLiteral("old"))->fields.has_value()) << "still every field";
    changes.keepFields(QStringLiteral("new"), {QStringLiteral("orientation")});
    // A repeated field is kept once at its first place, so orientation stays ahead of the newly
    // added name.
    changes.keepFields(QStringLiteral("new"), {QStringLiteral("name"), QStringLiteral("orientation")});
    EXPECT_EQ(changes.change(QStringLiteral("new"))->fields, (QStringList{"orientation", "name"}));

    // An older version reads "id" and "refused"; what it does not know it passes over.
    const Json written = stored();
    ASSERT_TRUE(written.is_array());
    ASSERT_EQ(written.size(), 3u);
    // The entry added last stands first in the stored list: new, old, refused.
    EXPECT_EQ(written[0], Json({{"id", "new"}, {"fields", Json::array({"orientation", "name"})}}));
    EXPECT_EQ(written[1], Json({{"id", "old"}}));
    EXPECT_EQ(written[2], Json({{"id", "refused"}, {"refused", "disk full"}}));

    // A record that went whole takes its fields along; a pin waits on for its own route.
    changes.keepFields(QStringLiteral("new"), {RemoteFrameChanges::kPinField});
    changes.sentFields(QStringLiteral("new"));
    EXPECT_EQ(changes.change(QStringLiteral("new"))->fields, QStringList{RemoteFrameChanges::kPinField});
    changes.sentFields(QStringLiteral("old"));
    EXPECT_FALSE(changes.waits(QStringLiteral("old")));
}

TEST_F(RemoteFrameChangesTest, ADamagedListIsBoundedAndForgettingManyWritesOnce)
{
    Json many = Json::array();
    for (int i = 0; i < 5000; ++i)
        many.push_back({{"id", QStringLiteral("gone-%1").arg(i, 4, 10, QLatin1Char('0')).toStdString()}});
    prefs.setValue(RemoteFrameChanges::kPreferenceKey, QString::fromStdString(many.dump()));
    // Storing the long list above went through the counting override, so the count starts again
    // here.
    prefs.writes = 0;

    RemoteFrameChanges changes;
    const QStringList waiting = changes.waiting(true);
    EXPECT_EQ(waiting.size(), RemoteFrameChanges::kMaxFrames);
    EXPECT_EQ(prefs.writes, 1) << "the bound is written once";
    EXPECT_EQ(stored().size(), size_t(RemoteFrameChanges::kMaxFrames));

    int told = 0;
    const Subscription heard = changes.changed.subscribe([&](const QString&) { ++told; });
    changes.forget(waiting);
    // One write for the bound plus one for the whole batch makes 2, while listeners still hear of
    // each frame separately.
    EXPECT_EQ(prefs.writes, 2);
    EXPECT_EQ(told, RemoteFrameChanges::kMaxFrames);
    EXPECT_FALSE(prefs.contains(RemoteFrameChanges::kPreferenceKey));

    // At the bound, a new frame's change makes room and is kept.
    for (int i = 0; i < RemoteFrameChanges::kMaxFrames; ++i)
        changes.keepFields(QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0')), {QStringLiteral("name")});
    // This id sorts after f000 and its followers, so cutting the end of an ordered list would drop
    // the very change just made.
    changes.keepFields(QStringLiteral("zz-last"), {QStringLiteral("name")});
    EXPECT_EQ(changes.waiting(true).size(), RemoteFrameChanges::kMaxFrames);
    EXPECT_TRUE(changes.waits(QStringLiteral("zz-last")));
}

} // namespace
} // namespace tavelo
