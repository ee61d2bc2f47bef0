/*
 * Carries photo source settings between the live sources and what is kept across runs: JSON text
 * in the preferences, and the AI source's key in the secret store. saveFolders writes the folder
 * list alone, while saveAll writes each source's settings, then handles the key, then has the
 * manager save. The two restore methods go the other way: each takes the AI source's current
 * config, replaces just its own fields and passes the whole to configure().
 */
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"

#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/preferences.h"

namespace tavelo {

namespace {
QString text(const Json& json) { return QString::fromStdString(dumpJson(json)); }
} // namespace

bool PhotoSourceSettings::saveFolders() const
{
    // Without a registered folder source this answers false, whereas saveAll passes over a missing
    // source.
    const std::shared_ptr<MultiFolderSource> folders = _sources->getSource<MultiFolderSource>();
    return folders && _preferences->setValue(kFoldersKey, text(folders->getConfig()));
}

QCoro::Task<PhotoSourceSettings::Saved> PhotoSourceSettings::saveAll(AiKey aiKey) const
{
    // Read before the first suspension: the caller's copy of this object may go.
    ImageSourceManager* sources = _sources;
    Preferences* preferences = _preferences;
    SecretStore* secrets = _secrets;
    // These shared pointers keep the sources alive across the waits below.
    const std::shared_ptr<MultiFolderSource> folders = sources->getSource<MultiFolderSource>();
    const std::shared_ptr<AIGeneratedSource> ai = sources->getSource<AIGeneratedSource>();
    const std::shared_ptr<WebScreenshotSource> web = sources->getSource<WebScreenshotSource>();

    Saved saved;
    // The write stands left of && so that it runs even after an earlier one failed. The other way
    // round, a failed folder write would skip the AI and web settings.
    if (folders)
        saved.stored = preferences->setValue(kFoldersKey, text(folders->getConfig())) && saved.stored;
    if (ai) {
        // A copy, so erasing the key here does not take it from the source in use.
        Json config = ai->getConfig();
        config.erase("api_key"); // the key lives in the secret store only
        saved.stored = preferences->setValue(kAiKey, text(config)) && saved.stored;
    }
    if (web)
        saved.stored = preferences->setValue(kWebKey, text(web->getConfig())) && saved.stored;
    // The source's record of its kept key is cleared once the store confirms the removal; after a
    // failure it stays as it was. In the other branch, a key already marked as kept is not written
    // again.
    if (ai && aiKey == AiKey::remove) {
        QCoro::Task<bool> removing = secrets->remove(kAiSecretKey);
        saved.keyRemoved = co_await std::move(removing);
        if (saved.keyRemoved)
            ai->keyKept().forget();
    } else if (ai && aiKey == AiKey::write && !ai->keyKept().isKept()) {
        // The key in use, typed now or held since a save the store refused.
        const QString key = ai->apiKey();
        QCoro::Task<SecretWriteResult> writing =
            keepSecret(*secrets, kAiSecretKey, key, QStringLiteral("the generated images' API key"));
        saved.keyKept = co_await std::move(writing);
        // key was copied before the wait, so the record is about the key that was sent, even if
        // another was typed meanwhile.
        ai->keyKept().written(key, saved.keyKept);
    }
    // Runs whatever the writes above gave; its outcome is not part of Saved.
    QCoro::Task<> listing = sources->save();
    co_await std::move(listing);
    co_return saved;
}

QCoro::Task<> PhotoSourceSettings::restoreAiSettings() const
{
    const std::shared_ptr<AIGeneratedSource> ai = _sources->getSource<AIGeneratedSource>();
    // With nothing stored, or with text that is not a JSON object, the source keeps its present
    // settings.
    if (!ai || !_preferences->contains(kAiKey))
        co_return;
    const std::optional<Json> stored = parseJson(_preferences->getString(kAiKey).toUtf8());
    if (!stored || !stored->is_object())
        co_return;
    Json config = ai->getConfig();
    // Other stored fields are ignored, and a value that is not a string leaves the current one:
    // {"style": 3, "size": "x"} changes the size alone.
    for (const char* key : {"prompt", "style", "size", "provider"}) {
        if (stored->contains(key) && (*stored)[key].is_string())
            config[key] = (*stored)[key];
    }
    QCoro::Task<> configuring = ai->configure(std::move(config));
    co_await std::move(configuring);
}

QCoro::Task<bool> PhotoSourceSettings::restoreAiKey() const
{
    const std::shared_ptr<AIGeneratedSource> ai = _sources->getSource<AIGeneratedSource>();
    if (!ai)
        co_return false;
    QCoro::Task<SecretRead> reading =
        readSecret(*_secrets, kAiSecretKey, QStringLiteral("the generated images' API key"));
    const SecretRead read = co_await std::move(reading);
    // Not read, the source has no key this run; the stored one stays where it is.
    const std::optional<QString> key = read.value();
    // Recorded before the check for a typed key, so the source knows what the store holds even
    // when the typed key wins.
    if (key && !key->isEmpty())
        ai->keyKept().stored(*key);
    // A key typed while the store was asked stays.
    if (!key || key->isEmpty() || !ai->apiKey().isEmpty())
        co_return false;
    // Taken after the wait, so settings changed while the store was asked are carried along.
    Json config = ai->getConfig();
    config["api_key"] = key->toStdString();
    QCoro::Task<> configuring = ai->configure(std::move(config));
    co_await std::move(configuring);
    co_return true;
}

} // namespace tavelo
