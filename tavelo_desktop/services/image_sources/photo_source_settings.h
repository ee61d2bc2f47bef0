#pragma once
// Where the photo sources' settings are stored: the folder list under
// "local_folders_config", the web pages under "web_screenshot_config", the
// generated images' prompt and provider under "ai_source_config" (its key in
// the secret store only) and the manager's own list "image_source_configs".
// Every screen that changes a source saves through this, whichever screen it
// is, so the start-up (AppServices) finds what was saved under the keys it
// reads. It writes the sources registered with the manager when it is called.

#include "tavelo_shared/util/secret_store.h"

#include <QCoroTask>
#include <QString>

namespace tavelo {

class ImageSourceManager;
class Preferences;

class PhotoSourceSettings
{
public:
    static inline const QString kFoldersKey = QStringLiteral("local_folders_config");
    // What older versions kept instead: one folder. Read, never written.
    static inline const QString kLegacyFolderKey = QStringLiteral("local_folder_path");
    static inline const QString kWebKey = QStringLiteral("web_screenshot_config");
    static inline const QString kAiKey = QStringLiteral("ai_source_config");
    static inline const QString kAiSecretKey = QStringLiteral("ai_source_api_key");

    PhotoSourceSettings(ImageSourceManager& sources, Preferences& preferences, SecretStore& secrets)
        : _sources(&sources), _preferences(&preferences), _secrets(&secrets)
    {
    }

    // The folder source's list; false when the store refused it (or there is no folder source).
    bool saveFolders() const;

    // What a save does with the generated images' key in the secret store:
    // only the AI dialog (write: the key in use, when the store does not hold
    // it yet) and the card's Remove (the user cleared it) change it; every
    // other save leaves the stored key as it is, also while the source has
    // not read it back yet. The source's keyKept() follows each write.
    enum class AiKey { keep, write, remove };

    struct Saved {
        bool stored = true; // the preference store took every key
        SecretWriteResult keyKept = SecretWriteResult::stored();
        bool keyRemoved = true; // a removal asked for went through
    };
    // Folders, generated images, web pages, then the manager's list. Keep
    // this object alive until it ends (copy it into the awaiting coroutine).
    QCoro::Task<Saved> saveAll(AiKey aiKey = AiKey::keep) const;

    // The generated images' prompt, style, size and provider as saved, and
    // then, once the secret store answers (a keyring may ask first, so this
    // is not waited for at start), the key: the source shows a stored key as
    // set. A key the user typed meanwhile stays. True when a key was read.
    QCoro::Task<> restoreAiSettings() const;
    QCoro::Task<bool> restoreAiKey() const;

private:
    ImageSourceManager* _sources;
    Preferences* _preferences;
    SecretStore* _secrets;
};

} // namespace tavelo
