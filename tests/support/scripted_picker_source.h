/*
 * Stands in for the photo-library source with answers a test sets as public fields. The overridden
 * calls read the script and update the account state the way a sign-in, an opened picker and a
 * finished pick would. A selection appears only after the picker has opened, `picked` has been set
 * and a check has run. Counters record how often the page asked for checks and thumbnails.
 */
#pragma once
// A photo-library picker source whose sign-in, picker and pick the test
// scripts, for the Photos page and its picker dialog. Nothing leaves the process.

#include "tavelo_desktop/services/image_sources/google_photos_source.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QHash>

#include <chrono>

#include <optional>
#include <stdexcept>

namespace tavelo::testing {

class ScriptedPickerSource : public GooglePhotosSource
{
public:
    ScriptedPickerSource() : GooglePhotosSource(offline()) {}

    // The account.
    bool signedIn = false;
    // Not filled in by authenticate(); a test that needs an address sets it itself.
    std::optional<QString> email;
    std::optional<QString> session; // a picker session of this run
    QList<TaveloImageInfo> selected;

    // The script.
    bool authAnswer = true;
    // When set, it wins over authAnswer: authenticate() throws this text and leaves signedIn as it
    // was.
    std::optional<QString> authError;
    bool openAnswer = true;
    bool picked = false; // the user finished picking in the browser
    QList<TaveloImageInfo> pick;
    // Counts every check, also those that find nothing, so a test can see polling.
    int checks = 0;

    bool isSignedIn() const override { return signedIn; }
    std::optional<QString> userEmail() const override { return email; }
    std::optional<QString> sessionId() const override { return session; }
    QList<TaveloImageInfo> selectedImages() const override { return selected; }

    QCoro::Task<bool> authenticate() override
    {
        // Thrown inside the coroutine, so the caller meets it when it awaits the task.
        if (authError)
            throw std::runtime_error(authError->toStdString());
        signedIn = authAnswer;
        co_return authAnswer;
    }
    QCoro::Task<bool> openPicker() override
    {
        // A refused opening leaves an earlier session in place.
        if (openAnswer)
            session = QStringLiteral("s-1");
        co_return openAnswer;
    }
    QCoro::Task<bool> checkAndFetchSelection() override
    {
        ++checks;
        // `picked` is not cleared after a success, so later checks deliver the current `pick`
        // again until the test changes it.
        if (!session || !picked)
            co_return false;
        selected = pick;
        co_return true;
    }
    QCoro::Task<> disconnect() override
    {
        // Clears the account state only; the scripted answers, `picked`, the thumbnails and the
        // counters remain for another sign-in.
        signedIn = false;
        email.reset();
        session.reset();
        selected.clear();
        co_return;
    }
    // Thumbnails by photo id; like the real source, none without a remote address.
    QHash<QString, QByteArray> thumbnails;
    int thumbnailDelayMs = 0;
    int thumbnailFetches = 0;
    // Takes the image by value, so it outlives the wait even if the caller's copy is gone.
    QCoro::Task<std::optional<QByteArray>> fetchThumbnailBytes(TaveloImageInfo image) override
    {
        // Counted before the wait, so a test sees a fetch that is still under way.
        ++thumbnailFetches;
        if (thumbnailDelayMs > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(thumbnailDelayMs));
        if (!image.remoteUrl || !thumbnails.contains(image.id))
            co_return std::nullopt;
        co_return thumbnails.value(image.id);
    }
    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        QList<TaveloImageInfo> images = signedIn ? selected : QList<TaveloImageInfo>{};
        co_return images;
    }

    // Leaves remoteUrl alone; set it on the result if the photo should have a thumbnail.
    static TaveloImageInfo photo(const QString& id)
    {
        TaveloImageInfo info;
        info.id = id;
        info.source = QStringLiteral("google_photos");
        return info;
    }

private:
    // Static because it runs to build the base class argument, before this object exists.
    static GooglePhotosSettings offline()
    {
        GooglePhotosSettings settings;
        settings.cacheDir = QDir::tempPath();
        settings.openUrl = [](const QUrl&) { return false; };
        return settings;
    }
};

} // namespace tavelo::testing
