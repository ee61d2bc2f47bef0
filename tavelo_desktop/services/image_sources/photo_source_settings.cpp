#include "tavelo_desktop/services/image_sources/photo_source_settings.h"

#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

namespace tavelo {

namespace {
QString text(const Json& json) { return QString::fromStdString(dumpJson(json)); }
} // namespace

bool PhotoSourceSettings::saveFolders() const
{
    const std::shared_ptr<MultiFolderSource> folders = _sources->getSource<MultiFolderSource>();
    return folders && _preferences->setValue(kFoldersKey, text(folders->getConfig()));
}

QCoro::Task<PhotoSourceSettings::Saved> PhotoSourceSettings::saveAll() const
{
    // Read before the first suspension: the caller's copy of this object may go.
    ImageSourceManager* sources = _sources;
    Preferences* preferences = _preferences;
    SecretStore* secrets = _secrets;
    const std::shared_ptr<MultiFolderSource> folders = sources->getSource<MultiFolderSource>();
    const std::shared_ptr<AIGeneratedSource> ai = sources->getSource<AIGeneratedSource>();
    const std::shared_ptr<WebScreenshotSource> web = sources->getSource<WebScreenshotSource>();

    Saved saved;
    if (folders)
        saved.stored = preferences->setValue(kFoldersKey, text(folders->getConfig())) && saved.stored;
    if (ai) {
        Json config = ai->getConfig();
        config.erase("api_key"); // the key lives in the secret store only
        saved.stored = preferences->setValue(kAiKey, text(config)) && saved.stored;
    }
    if (web)
        saved.stored = preferences->setValue(kWebKey, text(web->getConfig())) && saved.stored;
    if (ai) {
        const QString key = ai->apiKey();
        if (key.isEmpty()) {
            QCoro::Task<bool> removing = secrets->remove(kAiSecretKey);
            co_await std::move(removing);
        } else {
            QCoro::Task<SecretWriteResult> writing = secrets->write(kAiSecretKey, key);
            saved.keyKept = co_await std::move(writing);
        }
    }
    QCoro::Task<> listing = sources->save();
    co_await std::move(listing);
    co_return saved;
}

} // namespace tavelo
