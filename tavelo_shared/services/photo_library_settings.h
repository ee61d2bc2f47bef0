#pragma once
// Where the cloud photo library service lives (albums, photos, analyses of
// the photo lab); it is authorised with the cloud backend's session, whose
// address and anonymous key are CloudBackendSettings. A setting so a build
// or a test can point it elsewhere.

#include <QString>

namespace tavelo {

struct PhotoLibrarySettings {
    QString baseUrl; // an origin without a trailing slash

    // Preference "photo_library_url", else the built-in default.
    static PhotoLibrarySettings fromPreferences();
    static QString defaultBaseUrl();
};

} // namespace tavelo
