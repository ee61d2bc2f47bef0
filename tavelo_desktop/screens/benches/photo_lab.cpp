/*
 * Runs the photo lab: signs in to a cloud photo library, renders a seeded sample of one album
 * under several sets of settings, records votes between pairs of renders, and sends a chosen
 * render to the bench frame over that frame's own Wi-Fi. Nearly all state sits in the object
 * behind memory(); the coroutines change it and call notify() so the page can follow. Signing in
 * loads the albums, a pull needs a chosen album and a key that parses, and the votes, Gemini
 * rewrites and frame pushes then work on the rows a pull or a reload left. Pushes go through
 * reachFrame() first, which finds the frame or joins its network. Failures mostly end as a status
 * line through say() rather than as an exception.
 */
#include "tavelo_desktop/screens/benches/photo_lab.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/lab_sampling.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/photo_lab/cloud_library_client.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_shared/crypto/asset_crypto.h"
#include "tavelo_shared/lab/ink_chart.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/gemini_enhancement_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include <QDir>
#include <QSaveFile>

#include <algorithm>

namespace tavelo {
namespace {

const QString kTag = QStringLiteral("PhotoLab");
const QString kBadUmk = QStringLiteral("The UMK must be 64 hex characters or the base64 form (32 bytes).");
const QString kTransferFailed = QStringLiteral("Transfer failed — is the frame still on its network?");

// A CloudLibraryError carries its own text for the user, so it is preferred; other exceptions fall
// back to what(), read as UTF-8.
QString errorText(const std::exception& e)
{
    if (const auto* cloud = dynamic_cast<const CloudLibraryError*>(&e))
        return cloud->text();
    return QString::fromUtf8(e.what());
}

// The field as an integer, `fallback` when it does not read as one.
qint64 fieldNumber(const QString& text, qint64 fallback)
{
    // toLongLong() returns 0 on failure, which a typed "0" would also give, so the flag decides
    // and not the value. " 42 " reads as 42, while an empty field, "4x" or a number too big for 64
    // bits gives the fallback.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? value : fallback;
}

QString orientationOf(const LabRow& row)
{
    return row.landscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
}

} // namespace

// Says in a few words what the skin mask did for one column. The cases are tested in order:
// nothing for Gemini or a source without settings, then no pull to gate, then no mask planes, then
// a mask skipped for doubt, and last a mask in use. Moving the skipped test above the planes test
// would report a mask for rows that have no planes.
QString labMaskPhrase(const LabRow& row, LabSource source)
{
    const LabSettings* set = row.settingsFor(source);
    if (source == LabSource::gemini || !set)
        return {};
    // With neither pull above zero the mask has nothing to act on. The negated form also catches a
    // NaN setting, which a plain <= 0 would let through.
    if (!(set->skinRose > 0) && !(set->hairGolden > 0))
        return row.planes ? QStringLiteral("mask ready · no pull in this column to gate") : QString();
    if (!row.planes)
        return QStringLiteral("heuristic · ") + row.maskNote;
    if (row.masks && row.masks->state == SkinMaskState::skipped)
        return QStringLiteral("mask SKIPPED (doubt %1) · pull off").arg(row.masks->doubt, 0, 'f', 2);
    QString out = QStringLiteral("mask ON · rose %1").arg(set->skinRose, 0, 'f', 2);
    if (set->hairGolden > 0)
        out += QStringLiteral(" · gold %1").arg(set->hairGolden, 0, 'f', 2);
    // The share is a fraction, shown as a percentage: rose 0.35, no gold and a share of 0.124 read
    // "mask ON · rose 0.35 · 12.4% skin". Planes without a mask record show 0.0%.
    const double share = row.masks ? row.masks->skinShare : 0.0;
    return out + QStringLiteral(" · %1% skin").arg(share * 100, 0, 'f', 1);
}

// The lab has to be owned by a shared_ptr from the start, because its coroutines call
// shared_from_this(), which throws for an object no shared_ptr owns.
std::shared_ptr<PhotoLab> PhotoLab::make(PhotoLabServices services)
{
    return std::shared_ptr<PhotoLab>(new PhotoLab(std::move(services)));
}

// Because this notifies at once, changes made to the memory before the call are announced with it.
// A change made after it, such as clearing busy, needs a notify() of its own.
void PhotoLab::say(const QString& text)
{
    memory().status = text;
    memory().notify();
}

bool PhotoLab::isSignedIn() const { return memory().client && memory().client->isSignedIn(); }

QCoro::Task<bool> PhotoLab::loadInks()
{
    // The local pointer lives in the coroutine's frame and keeps the lab alive while it is
    // suspended, so a page closed meanwhile does not leave _s and the memory dangling. The other
    // coroutines here begin the same way for the same reason.
    auto self = shared_from_this();
    if (!_s.applyInks)
        co_return false;
    try {
        QCoro::Task<bool> applying = _s.applyInks();
        co_return co_await std::move(applying);
    } catch (const std::exception& e) {
        logLine(kTag, QStringLiteral("Measured inks not applied: ") + errorText(e));
        co_return false;
    }
}

// Restores the stored sign-in and reads the flags, once per memory. The mark is set before the
// first wait, so a second call made while the first is still waiting returns at once.
QCoro::Task<> PhotoLab::startOnce()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    if (m.started)
        co_return;
    m.started = true;
    auto client = m.client;
    // A QCoro task starts running when it is called, so the flags are already being read while the
    // session is restored and the albums load. They are awaited last, and the map is then replaced
    // as a whole.
    QCoro::Task<Json> reading = client->flags();
    QCoro::Task<> restoring = client->restoreSession();
    try {
        co_await std::move(restoring);
    } catch (const std::exception& e) {
        logLine(kTag, QStringLiteral("Session not restored: ") + errorText(e));
    }
    QCoro::Task<> following = afterRestore(false);
    co_await std::move(following);
    const Json flags = co_await std::move(reading);
    m.flags.clear();
    for (const auto& [id, value] : flags.items())
        m.flags[QString::fromStdString(id)] = value;
    m.notify();
}

// Shared end of a session restore: brings the memory in line with what the client now holds. An
// unreadable stored sign-in becomes the notice in signInUnread, and a readable or absent one
// clears that notice. With sayWho false a successful start leaves the status line alone, but an
// album failure is said in either case.
QCoro::Task<> PhotoLab::afterRestore(bool sayWho)
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    auto client = m.client;
    const QString unread = client->sessionUnread();
    m.signInUnread =
        unread.isEmpty() ? QString() : secretUnreadableText(QStringLiteral("the photo lab's sign-in"), unread);
    m.notify();
    if (!client->isSignedIn())
        co_return;
    QCoro::Task<QString> loading = loadAlbums();
    const QString failed = co_await std::move(loading);
    if (!failed.isEmpty()) {
        say(failed);
    } else if (sayWho) {
        const QString email = client->session() ? client->session()->email : QString();
        say(QStringLiteral("Signed in as ") + (email.isEmpty() ? QStringLiteral("token") : email));
    }
}

QCoro::Task<> PhotoLab::restoreSignIn()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    // A sign-in of this run is not replaced by the stored one.
    if (m.busy || isSignedIn())
        co_return;
    auto client = m.client;
    m.busy = true;
    m.notify();
    QCoro::Task<> restoring = client->restoreSession();
    try {
        co_await std::move(restoring);
    } catch (const std::exception& e) {
        logLine(kTag, QStringLiteral("Session not restored: ") + errorText(e));
    }
    // No notify() is needed here: afterRestore() starts at once and notifies before its first
    // wait, so the page learns of the cleared flag there.
    m.busy = false;
    QCoro::Task<> following = afterRestore(true);
    co_await std::move(following);
}

// Tries the sign-in again after the keyring opens, but only if it was the keyring that withheld
// it; signInUnread is the record of that.
QCoro::Task<> PhotoLab::keyringOpened()
{
    auto self = shared_from_this();
    if (memory().signInUnread.isEmpty())
        co_return;
    QCoro::Task<> restoring = restoreSignIn();
    co_await std::move(restoring);
}

QString PhotoLab::frameKeyUnread() const
{
    // Reads the stored link directly instead of calling transfer(), which would create one. Merely
    // asking for this notice must not set up a connection to the frame.
    const auto link = memory().transfer;
    const QString unread = link ? link->keyUnreadable() : QString();
    return unread.isEmpty() ? QString() : secretUnreadableText(QStringLiteral("this frame's key"), unread);
}

// Turns the typed key into bytes, or says why it cannot and returns nothing. Callers can simply
// stop on an empty result, since the user has already been told.
std::optional<QByteArray> PhotoLab::parsedUmk()
{
    try {
        return parseUmk(memory().umk);
    } catch (const std::exception&) {
        say(kBadUmk);
        return std::nullopt;
    }
}

// Signs in with a token if one is typed, otherwise with email and password. A sign-in that works
// but cannot be stored still counts, and the status line then says it holds for this run only. An
// exception on the way skips the clearing of the password, so the user can try again without
// retyping it.
QCoro::Task<> PhotoLab::signIn()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    auto client = m.client;
    m.busy = true;
    m.notify();
    try {
        const QString token = m.token.trimmed();
        if (!token.isEmpty()) {
            QCoro::Task<> using_ = client->useToken(token, m.email.trimmed());
            co_await std::move(using_);
        } else {
            QCoro::Task<CloudSession> signing = client->signIn(m.email.trimmed(), m.password);
            co_await std::move(signing);
        }
        m.password.clear();
        QCoro::Task<QString> loading = loadAlbums();
        const QString albumsFailed = co_await std::move(loading);
        const QString email = client->session() ? client->session()->email : QString();
        const QString who = QStringLiteral("Signed in as ") + (email.isEmpty() ? QStringLiteral("token") : email);
        const QString notKept = client->sessionNotKept();
        // The page's button that writes the sign-in again is "Sign in".
        QString said = notKept.isEmpty() ? who
                                         : who + QStringLiteral(" for this run only. ")
                                               + secretNotKeptTextFor(QStringLiteral("the sign-in"), notKept,
                                                                      QStringLiteral("Sign in"));
        m.signInUnread.clear();
        // Signed in, and the albums' failure with it: an empty list is never left without its reason.
        if (!albumsFailed.isEmpty())
            said += (said.endsWith(QLatin1Char('.')) ? QStringLiteral(" ") : QStringLiteral(". ")) + albumsFailed;
        say(said);
    } catch (const std::exception& e) {
        say(QStringLiteral("Sign-in failed: ") + errorText(e));
    }
    m.busy = false;
    m.notify();
}

QCoro::Task<> PhotoLab::signOut()
{
    auto self = shared_from_this();
    auto client = memory().client;
    QCoro::Task<> leaving = client->signOut();
    co_await std::move(leaving);
    memory().notify();
}

// Loads the album list and returns the failure as text, empty on success, instead of throwing.
// signIn() relies on this to report a good sign-in and failed albums in one status line, which an
// exception would turn into "Sign-in failed".
QCoro::Task<QString> PhotoLab::loadAlbums()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    auto client = m.client;
    try {
        QCoro::Task<QList<CloudAlbum>> fetching = client->albums();
        QList<CloudAlbum> albums = co_await std::move(fetching);
        // Largest albums come first, and the stable sort leaves albums of equal size in the order
        // the cloud gave them. The first one is then picked only if nothing was chosen before, so
        // loading again does not move the user's choice.
        std::stable_sort(albums.begin(), albums.end(),
                         [](const CloudAlbum& a, const CloudAlbum& b) { return a.photoCount > b.photoCount; });
        m.albums = albums;
        if (!m.album && !albums.isEmpty())
            m.album = albums.first();
        m.notify();
    } catch (const std::exception& e) {
        co_return QStringLiteral("Albums: ") + errorText(e);
    }
    co_return QString();
}

// Common rendering step of pull() and reloadLastRun(). The two differ in the fetch they pass: one
// gets originals through the client with the key, the other from the client's cache. The default
// enhancements are read once here, so a change to them during the run does not mix two sets among
// its rows.
QCoro::Task<> PhotoLab::renderRows(QList<CloudPhoto> photos, Json analysis, LabFetch fetch)
{
    auto self = shared_from_this();
    const DefaultEnhancements defaults = _s.defaults ? _s.defaults->current() : DefaultEnhancements{};
    QCoro::Task<> run =
        labRenderRows(_s.memory, _s.render, defaults, std::move(photos), std::move(analysis), std::move(fetch));
    co_await std::move(run);
}

// Renders a fresh sample of the chosen album. The checks for an album, for a run under way and for
// a valid key come before anything is cleared, so a refused pull leaves the earlier rows and votes
// in place.
QCoro::Task<> PhotoLab::pull()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    if (!m.album || m.busy)
        co_return;
    const std::optional<QByteArray> umk = parsedUmk();
    if (!umk)
        co_return;
    // The album, count and seed are copied before the first wait, because the user can change
    // those fields while the photos are listed. Unreadable fields give 60 photos and seed 1.
    const CloudAlbum album = *m.album;
    const int n = int(fieldNumber(m.count, 60));
    const qint64 seed = fieldNumber(m.seed, 1);
    auto client = m.client;
    m.busy = true;
    m.rows.clear();
    m.votes.clear();
    m.pairs = false;
    m.done = 0;
    m.total = 0;
    ++m.run;
    m.notify();
    try {
        QCoro::Task<QList<CloudPhoto>> listing = client->photos(album.id);
        const QList<CloudPhoto> all = co_await std::move(listing);
        QHash<QString, CloudPhoto> byId;
        QStringList ids;
        for (const CloudPhoto& p : all) {
            byId.insert(p.id, p);
            ids << p.id;
        }
        QList<CloudPhoto> sample;
        QStringList sampleIds;
        // The sampler works on ids alone, so the hash leads back from each chosen id to its photo.
        // The ids are kept beside the photos in the same order for the analysis request.
        for (const QString& id : spreadSample(ids, n, seed)) {
            sample << byId.value(id);
            sampleIds << id;
        }
        Json analysis = Json::object();
        // The model's suggestions are optional, so this inner try keeps their failure from ending
        // the pull. The rows are then rendered with an empty analysis.
        try {
            QCoro::Task<Json> asking = client->analysis(sampleIds);
            analysis = co_await std::move(asking);
        } catch (const std::exception& e) {
            say(QStringLiteral("Model suggestions unavailable (") + errorText(e)
                + QStringLiteral(") — rendering defaults and measured"));
            analysis = Json::object();
        }
        Json photos = Json::array();
        for (const CloudPhoto& p : sample)
            photos.push_back(p.toJson());
        Json run = Json::object();
        run["album"] = album.name.toStdString();
        run["album_id"] = album.id.toStdString();
        run["seed"] = seed;
        run["n"] = n;
        run["photos"] = photos;
        run["analysis"] = analysis;
        // The run is stored before rendering starts, so reloadLastRun() can repeat it even if the
        // rendering below fails. The keys written above are the ones read back there, so a renamed
        // key has to change in both places.
        QCoro::Task<> remembering = client->rememberRun(run);
        co_await std::move(remembering);

        const QByteArray key = *umk;
        LabFetch fetch = [client, key](CloudPhoto photo) { return client->original(std::move(photo), key); };
        QCoro::Task<> rendering = renderRows(sample, analysis, fetch);
        co_await std::move(rendering);
        say(QStringLiteral("%1 photos rendered · seed %2 · %3").arg(m.rows.size()).arg(seed).arg(album.name));
    } catch (const std::exception& e) {
        say(QStringLiteral("Pull failed: ") + errorText(e));
    }
    m.busy = false;
    m.notify();
}

// Renders the last remembered run again from cached originals. With no stored run it says so and
// leaves the present rows alone; otherwise it resets rows, votes and counters just as pull() does.
QCoro::Task<> PhotoLab::reloadLastRun()
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    if (m.busy || !parsedUmk())
        co_return;
    auto client = m.client;
    QCoro::Task<std::optional<Json>> reading = client->lastRun();
    const std::optional<Json> stored = co_await std::move(reading);
    if (!stored) {
        say(QStringLiteral("No earlier run on this Mac yet."));
        co_return;
    }
    const Json& run = *stored;
    auto valueText = [&run](const char* key, const QString& fallback) {
        return run.contains(key) && !run.at(key).is_null() ? jsonValueText(run.at(key)) : fallback;
    };
    m.busy = true;
    m.rows.clear();
    m.votes.clear();
    m.pairs = false;
    m.done = 0;
    m.total = 0;
    ++m.run;
    // The stored seed goes back into the field because voteSide() and exportLedger() read it from
    // there. Without this, the sides in the comparison and the seed in the ledger would belong to
    // another run.
    m.seed = valueText("seed", QStringLiteral("1"));
    m.count = valueText("n", QStringLiteral("60"));
    m.notify();
    try {
        // The stored run is read leniently: a photo that does not parse, or an analysis record
        // that is not an object, is left out and the rest still renders.
        QList<CloudPhoto> photos;
        if (run.contains("photos") && run.at("photos").is_array())
            for (const Json& element : run.at("photos"))
                if (const auto photo = CloudPhoto::fromJson(element))
                    photos << *photo;
        Json analysis = Json::object();
        if (run.contains("analysis") && run.at("analysis").is_object())
            for (const auto& [id, record] : run.at("analysis").items())
                if (record.is_object())
                    analysis[id] = record;
        LabFetch fetch = [client](CloudPhoto photo) { return client->cachedOriginal(photo.id); };
        QCoro::Task<> rendering = renderRows(photos, analysis, fetch);
        co_await std::move(rendering);
        // The arg() call with two strings fills both places in one pass, so a "%3" inside the
        // first text is not taken for a placeholder.
        say(QStringLiteral("%1 photos re-rendered from the cache · seed %2 · %3 (no cloud needed)")
                .arg(m.rows.size())
                .arg(m.seed, valueText("album", QString())));
    } catch (const std::exception& e) {
        say(QStringLiteral("Reload failed: ") + errorText(e));
    }
    m.busy = false;
    m.notify();
}

QCoro::Task<> PhotoLab::clearCache()
{
    auto self = shared_from_this();
    auto client = memory().client;
    QCoro::Task<int> clearing = client->clearCache();
    const int n = co_await std::move(clearing);
    say(QStringLiteral("Cache cleared: %1 originals").arg(n));
}

QCoro::Task<> PhotoLab::clearMasks()
{
    auto self = shared_from_this();
    int n = 0;
    if (_s.clearMasks) {
        QCoro::Task<int> clearing = _s.clearMasks();
        n = co_await std::move(clearing);
    }
    say(QStringLiteral("Masks cleared: %1 files").arg(n));
}

// ---- votes, flags, ledger ----------------------------------------------------

QList<std::shared_ptr<LabRow>> PhotoLab::pairRows() const
{
    // A pair needs both the defaults render and the render of the source being compared. The list
    // is built anew on each call, so it changes as renders arrive: with ten default renders and
    // seven of them also done for the source, there are seven pairs.
    QList<std::shared_ptr<LabRow>> out;
    const LabSource source = memory().pairSource;
    for (const auto& row : memory().rows)
        if (row->renders.count(LabSource::defaults) && row->renders.count(source))
            out << row;
    return out;
}

// Records a choice for the current pair and moves on to the next, starting over after the last.
// The index may come from a longer list, hence the remainder at both places: index 7 with five
// pairs votes on pair 2 and moves to 3.
void PhotoLab::vote(const QString& choice)
{
    const QList<std::shared_ptr<LabRow>> rows = pairRows();
    if (rows.isEmpty())
        return;
    PhotoLabMemory& m = memory();
    const auto& row = rows[m.pairIndex % rows.size()];
    const QDateTime now = _s.clock ? _s.clock->now() : QDateTime::currentDateTime();
    m.votes.append(LabVote{row->photo.id, m.pairSource, choice, now});
    m.pairIndex = (m.pairIndex + 1) % int(rows.size());
    m.notify();
}

// Translates a click on a side into a choice. The two sides match when the candidate was clicked:
// a right click with the candidate on the right compares false with false and gives "candidate".
// Nothing is awaited between here and vote(), so both work out the same row.
void PhotoLab::voteSide(bool left)
{
    const QList<std::shared_ptr<LabRow>> rows = pairRows();
    if (rows.isEmpty())
        return;
    const PhotoLabMemory& m = memory();
    const auto& row = rows[m.pairIndex % rows.size()];
    const bool candidateLeft = candidateOnLeft(row->photo.id, m.pairSource, fieldNumber(m.seed, 0));
    vote(left == candidateLeft ? QStringLiteral("candidate") : QStringLiteral("baseline"));
}

// The memory is changed after the client's write has finished, so a write that throws leaves the
// flag showing. setFlag() below keeps the same order.
QCoro::Task<> PhotoLab::clearFlag(QString id)
{
    auto self = shared_from_this();
    auto client = memory().client;
    QCoro::Task<> writing = client->setFlag(id, std::nullopt, std::nullopt, true);
    co_await std::move(writing);
    memory().flags.erase(id);
    memory().notify();
}

QCoro::Task<> PhotoLab::setFlag(QString id, QString note, std::optional<LabSource> source)
{
    auto self = shared_from_this();
    auto client = memory().client;
    const QString sourceName = source ? labSourceName(*source) : QString();
    QCoro::Task<> writing = client->setFlag(id, note, sourceName);
    co_await std::move(writing);
    memory().flags[id] = Json{{"note", note.toStdString()}, {"source", sourceName.toStdString()}};
    memory().notify();
}

std::optional<QString> PhotoLab::exportLedger()
{
    const PhotoLabMemory& m = memory();
    const QString folder = _s.labFolder + QStringLiteral("/runs");
    // The empty check has to come first: with no lab folder the path would be "/runs", and
    // mkpath() would try to create that at the root of the disk.
    if (_s.labFolder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt;
    const QDateTime now = _s.clock ? _s.clock->now() : QDateTime::currentDateTime();
    // Colons are replaced to keep them out of the file name, and the first 19 characters end at
    // the seconds, which cuts off a zone suffix: a time of 14:07:09Z ends the stamp as 14-07-09.
    const QString stamp = now.toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-')).left(19);
    // The seed as the ledger holds it: a typed "../x" must not name a file elsewhere.
    const qint64 seed = fieldNumber(m.seed, 0);
    const QString path = QStringLiteral("%1/%2-seed%3.json").arg(folder, stamp).arg(seed);
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed export
    // leaves no half-written ledger. An error in write() also shows up as a failed commit(), which
    // is why that call is the one checked.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    file.write(encodeLedger(m.album ? m.album->name : QString(), int(m.rows.size()), seed, m.votes));
    if (!file.commit())
        return std::nullopt;
    const_cast<PhotoLab*>(this)->say(QStringLiteral("Saved ") + path);
    return path;
}

// ---- the bench frame ------------------------------------------------------------

std::optional<std::pair<QString, QString>> PhotoLab::frameNetwork() const
{
    if (!_s.frames)
        return std::nullopt;
    const std::optional<FrameConfig> frame = benchFrame(_s.frames->frames());
    if (!frame)
        return std::nullopt;
    // Relies on benchFrame() choosing a frame whose network name is set, as the name is
    // dereferenced unchecked. A missing password becomes an empty one.
    return std::make_pair(*frame->apSSID, frame->apPassword.value_or(QString()));
}

std::shared_ptr<DirectTransferService> PhotoLab::transfer() const
{
    // The link is made on first need and kept in the memory, so later calls share its connection
    // and key state. The result is null if the services offer no way to make one, and the frame
    // methods below need a real one.
    if (!memory().transfer && _s.transfer)
        memory().transfer = _s.transfer();
    return memory().transfer;
}

QCoro::Task<bool> PhotoLab::joinFrame()
{
    auto self = shared_from_this();
    const auto network = frameNetwork();
    if (!network) {
        say(QStringLiteral("No paired frame with a network name on this Mac — pair the bench frame once with "
                           "\"Add your first frame\"."));
        co_return false;
    }
    // leaveFrame() prefers this name to the registry's, so it still names the network this lab
    // went to if the registered frames change meanwhile.
    _joinedNetwork = network->first;
    say(QStringLiteral("Joining %1…").arg(network->first));
    QCoro::Task<WifiConnectResult> joining = _s.joinNetwork(network->first, network->second);
    const WifiConnectResult joined = co_await std::move(joining);
    if (!joined.success) {
        say(QStringLiteral("Could not join %1: %2 — hold the frame's button until yellow, then try again.")
                .arg(network->first, joined.message));
        co_return false;
    }
    auto link = transfer();
    // Each round pauses before it asks, which gives the frame time to answer after the network
    // change. The pauses add up to kFrameChecks times kFrameCheckEveryMs, and the time of the
    // checks comes on top.
    for (int i = 0; i < kFrameChecks; ++i) {
        QCoro::Task<> pausing = _s.wait(kFrameCheckEveryMs);
        co_await std::move(pausing);
        QCoro::Task<bool> asking = link->checkConnection();
        if (co_await std::move(asking)) {
            memory().frameOnline = true;
            say(QStringLiteral("Frame online at ") + _s.frameHost);
            co_return true;
        }
        // Another frame answers: waiting longer will not make it the bench frame.
        if (!link->refusal().isEmpty()) {
            say(QStringLiteral("✗ ") + link->refusal());
            co_return false;
        }
    }
    say(QStringLiteral("Joined the network but the frame does not answer — hold its button until yellow and try "
                       "again."));
    co_return false;
}

QCoro::Task<> PhotoLab::checkFrame()
{
    auto self = shared_from_this();
    auto link = transfer();
    QCoro::Task<bool> asking = link->checkConnection();
    const bool online = co_await std::move(asking);
    memory().frameOnline = online;
    if (!online && !link->refusal().isEmpty())
        say(QStringLiteral("✗ ") + link->refusal());
    else
        say(online ? QStringLiteral("Frame online at ") + _s.frameHost
                   : QStringLiteral("No frame answering at ") + _s.frameHost);
}

// Goes back to the usual Wi-Fi. The name serves the message and the check that there is a network
// to leave; leaveNetwork() itself takes no name. The frame is marked offline whether or not
// leaving succeeds.
QCoro::Task<> PhotoLab::leaveFrame()
{
    auto self = shared_from_this();
    std::optional<QString> name = _joinedNetwork;
    if (!name)
        if (const auto network = frameNetwork())
            name = network->first;
    if (!name) {
        say(QStringLiteral("No paired frame network to leave."));
        co_return;
    }
    QCoro::Task<WifiConnectResult> leaving = _s.leaveNetwork();
    const WifiConnectResult left = co_await std::move(leaving);
    memory().frameOnline = false;
    say(left.success ? QStringLiteral("Left %1 — back on your home Wi-Fi").arg(*name) : left.message);
}

// Makes sure the frame can be reached before a push. A connected link with a readable key is used
// as it is; otherwise the frame is asked, and if nothing answers, its network is joined. A refusal
// ends the attempt, because joining would not change which frame answers.
QCoro::Task<bool> PhotoLab::reachFrame()
{
    auto self = shared_from_this();
    say(QStringLiteral("Looking for the frame at %1…").arg(_s.frameHost));
    auto link = transfer();
    // The first visit of a run provisions the frame with its key from the
    // keyring, which may be waiting on its prompt: the line says so meanwhile.
    const std::weak_ptr<PhotoLab> lab = self;
    // The link stays in the memory and holds this callback, so a strong pointer in it would keep
    // the lab alive for as long as the link. With the weak one, a prompt that comes after the lab
    // is gone says nothing.
    link->setKeyringWait([lab] {
        if (const auto waiting = lab.lock())
            waiting->say(QStringLiteral("Waiting for the keyring to give the frame's key — answer its prompt if it "
                                        "asks…"));
    });
    // A frame's key the keyring did not give is asked for again at the next
    // visit: the user's push needs it, so a keyring that refused is asked again.
    if (!link->keyUnreadable().isEmpty())
        SecretStore::instance().askAgain();
    // An unread key forces a check even on a connected link, since skipping it would send the push
    // without asking for the key again.
    if (!link->isConnected() || !link->keyUnreadable().isEmpty()) {
        QCoro::Task<bool> asking = link->checkConnection();
        if (co_await std::move(asking)) {
            say(QStringLiteral("Frame online at ") + _s.frameHost);
        } else {
            if (!link->refusal().isEmpty()) {
                say(QStringLiteral("✗ ") + link->refusal());
                co_return false;
            }
            QCoro::Task<bool> joining = joinFrame();
            if (!co_await std::move(joining))
                co_return false;
        }
    }
    memory().frameOnline = true;
    memory().notify();
    co_return true;
}

QString PhotoLab::withKeyNotice(const QString& text) const
{
    const auto link = memory().transfer;
    const QString notice = link ? link->keyNotice() : QString();
    return notice.isEmpty() ? text : text + QLatin1Char('\n') + notice;
}

// Renders one column of a row at frame size and sends it. The Gemini column starts from the
// rewritten picture, the others from the original; a row that lacks the picture or the settings is
// passed over silently.
QCoro::Task<> PhotoLab::showOnFrame(std::shared_ptr<LabRow> row, LabSource source)
{
    auto self = shared_from_this();
    const std::optional<QByteArray> picture = source == LabSource::gemini ? row->gemini : row->original;
    const LabSettings* found = row->settingsFor(source);
    if (!picture || !found)
        co_return;
    // Copied because the pointer leads into the row, and a Gemini rewrite may replace the row's
    // settings while this coroutine waits for the frame.
    const LabSettings settings = *found;
    QCoro::Task<bool> reaching = reachFrame();
    if (!co_await std::move(reaching))
        co_return;
    const QString label = labSourceLabel(source);
    say(QStringLiteral("Rendering %1 at frame size…").arg(label));
    QByteArray panel;
    try {
        // The picture is rendered anew from its source rather than taken from row->renders, which
        // may have been made smaller or softened for the screen. A Gemini picture gets no mask
        // planes, in keeping with labMaskPhrase(), which stays empty for it.
        QCoro::Task<QByteArray> rendering =
            labRender(_s.render.processing, *picture, row->landscape, settings, false, row->faceRects,
                      source == LabSource::gemini ? std::nullopt : row->planes, memory().panelColours);
        panel = co_await std::move(rendering);
    } catch (const std::exception& e) {
        say(QStringLiteral("Rendering failed: ") + errorText(e));
        co_return;
    }
    auto link = transfer();
    QCoro::Task<bool> sending =
        link->transferRawBinary(panel, row->photo.id + QLatin1Char('-') + labSourceName(source), orientationOf(*row));
    if (!co_await std::move(sending)) {
        // A failed push marks the frame offline, and the link's own refusal is preferred to the
        // general text because it names the actual reason.
        memory().frameOnline = false;
        say(link->refusal().isEmpty() ? kTransferFailed : QStringLiteral("✗ ") + link->refusal());
        co_return;
    }
    QStringList detail;
    for (const QString& part : {settings.describe(), labMaskPhrase(*row, source)})
        if (!part.isEmpty())
            detail << part;
    say(withKeyNotice(QStringLiteral("On the frame: %1 — %2 (the panel takes ~30 s)")
                          .arg(label, detail.join(QStringLiteral(" · ")))));
}

QCoro::Task<> PhotoLab::pushInkChart()
{
    auto self = shared_from_this();
    QCoro::Task<bool> reaching = reachFrame();
    if (!co_await std::move(reaching))
        co_return;
    auto link = transfer();
    QCoro::Task<bool> sending =
        link->transferRawBinary(inkChartBinary(), QStringLiteral("ink-chart"), QStringLiteral("portrait"));
    if (!co_await std::move(sending)) {
        memory().frameOnline = false;
        say(link->refusal().isEmpty() ? kTransferFailed : QStringLiteral("✗ ") + link->refusal());
        co_return;
    }
    say(withKeyNotice(QStringLiteral("Ink chart on the frame (~30 s). Photograph it next to white paper, then: "
                                     "lab_ink_measure --photo <panel crop> --paper <paper crop>")));
}

// ---- the AI rewrite ----------------------------------------------------------

QCoro::Task<AiCredentialsStore::Stored> PhotoLab::credentials()
{
    // Reads the AI keys without letting an exception out: no store gives an empty result, and a
    // throw gives empty credentials with the error text. geminiRows() can therefore decide from
    // the result alone.
    auto self = shared_from_this();
    if (!_s.credentials)
        co_return AiCredentialsStore::Stored{};
    const AiCredentialsStore store = *_s.credentials; // outlives a lab gone meanwhile
    try {
        QCoro::Task<AiCredentialsStore::Stored> reading = store.read();
        co_return co_await std::move(reading);
    } catch (const std::exception& e) {
        co_return AiCredentialsStore::Stored{AiCredentials{}, QString::fromUtf8(e.what()), std::nullopt};
    }
}

QCoro::Task<> PhotoLab::gemini(std::shared_ptr<LabRow> row)
{
    auto self = shared_from_this();
    // Checked before the keys are read, so a click that can do nothing does not bring up a keyring
    // prompt. rewrite() checks again, since the row may have become busy during that read.
    if (!row->original || row->geminiBusy)
        co_return;
    QList<std::shared_ptr<LabRow>> rows{row};
    QCoro::Task<> rewriting = geminiRows(std::move(rows));
    co_await std::move(rewriting);
}

// Takes up the rows that were waiting for unreadable keys. They are held weakly, and a row still
// alive but no longer in the list is dropped too, so a pull in between does not cause rewrites of
// its predecessors. Even with no row left the keys are read, which clears the notice if they are
// readable now.
QCoro::Task<> PhotoLab::retryGemini()
{
    auto self = shared_from_this();
    QList<std::shared_ptr<LabRow>> rows;
    for (const std::weak_ptr<LabRow>& waiting : std::as_const(memory().geminiWaiting))
        if (const auto row = waiting.lock(); row && memory().rows.contains(row))
            rows << row;
    QCoro::Task<> rewriting = geminiRows(std::move(rows));
    co_await std::move(rewriting);
}

QCoro::Task<> PhotoLab::geminiRows(QList<std::shared_ptr<LabRow>> rows)
{
    auto self = shared_from_this();
    PhotoLabMemory& m = memory();
    // One read for the click, however many photos it covers.
    QCoro::Task<AiCredentialsStore::Stored> reading = credentials();
    const AiCredentialsStore::Stored stored = co_await std::move(reading);
    // Unreadable keys are handled before missing ones; the other order would tell a user with a
    // locked keyring that there is no key. The rows replace the waiting list, so retryGemini()
    // repeats the latest request.
    if (stored.unreadable) {
        m.aiKeysUnread = secretUnreadableText(QStringLiteral("the AI keys"), *stored.unreadable);
        m.geminiWaiting.clear();
        for (const auto& row : std::as_const(rows))
            m.geminiWaiting << row;
        m.notify();
        co_return;
    }
    m.aiKeysUnread.clear();
    m.geminiWaiting.clear();
    m.notify();
    if (stored.error || !stored.credentials.hasGemini()) {
        say(QStringLiteral("No Gemini key on this Mac — Settings → AI, then try again."));
        co_return;
    }
    // The rows are rewritten one after another, so one request is under way at a time for this
    // call. A failure is said inside rewrite() and does not stop the rows after it.
    for (const auto& row : std::as_const(rows)) {
        QCoro::Task<> rewriting = rewrite(row, stored.credentials);
        co_await std::move(rewriting);
    }
}

// Has Gemini rewrite one original, then renders the result with the row's default settings. The
// busy mark is set before the first wait and keeps a second rewrite of the same row out. Failures
// are caught here, so the mark is cleared on those paths as well.
QCoro::Task<> PhotoLab::rewrite(std::shared_ptr<LabRow> row, AiCredentials keys)
{
    auto self = shared_from_this();
    if (!row->original || row->geminiBusy)
        co_return;
    PhotoLabMemory& m = memory();
    row->geminiBusy = true;
    ++row->revision;
    m.notify();
    try {
        QCoro::Task<QByteArray> converting = EinkAppProcessor::decodableForApp(*row->original);
        const QByteArray decodable = co_await std::move(converting);
        GeminiEnhancementService service(keys, _s.geminiHost);
        QCoro::Task<EnhancementResult> asking = service.enhanceImage(decodable, orientationOf(*row));
        const EnhancementResult result = co_await std::move(asking);
        if (!result.success || !result.imageBytes) {
            say(QStringLiteral("Gemini: ") + result.message.value_or(QStringLiteral("no image back")));
        } else {
            const LabSettings* defaults = row->settingsFor(LabSource::defaults);
            LabSettingsChanges note;
            note.note = QStringLiteral("Gemini rewrote the source; then the app defaults");
            const LabSettings set = (defaults ? *defaults : LabSettings::pipelineDefaults()).copyWith(note);
            QCoro::Task<QByteArray> rendering = labPicture(_s.render.processing, *result.imageBytes, row->landscape,
                                                           set, std::nullopt, std::nullopt, m.fullSize, m.panelColours);
            QByteArray picture = co_await std::move(rendering);
            // The paper look softens just the picture for the screen. row->gemini keeps the
            // unsoftened rewrite, and showOnFrame() renders from that.
            if (m.paperLook) {
                QCoro::Task<QByteArray> softening = labSoften(picture);
                picture = co_await std::move(softening);
            }
            // Only a finished rewrite gives the row its set: a failed one can be tried again.
            row->gemini = *result.imageBytes;
            row->setSettings(LabSource::gemini, set);
            row->renders[LabSource::gemini] = picture;
            // Photos are counted from one for the user, so the third row reads "photo 3". A row
            // that a new pull has removed meanwhile is not found and reads "photo 0".
            const qsizetype at = m.rows.indexOf(row);
            say(QStringLiteral("Gemini done for photo %1").arg(at < 0 ? 0 : at + 1));
        }
    } catch (const std::exception& e) {
        say(QStringLiteral("Gemini failed: ") + errorText(e));
    }
    row->geminiBusy = false;
    ++row->revision;
    m.notify();
}

QList<std::shared_ptr<LabRow>> PhotoLab::geminiCandidates() const
{
    QList<std::shared_ptr<LabRow>> out;
    for (const auto& row : memory().rows)
        if (row->original && !row->gemini)
            out << row;
    return out;
}

QCoro::Task<> PhotoLab::geminiAll()
{
    auto self = shared_from_this();
    // The candidates are gathered once, at the click, so rows that arrive later are not included.
    // A row already being rewritten may be among them, and rewrite() passes over it if it is still
    // busy when its turn comes.
    QCoro::Task<> rewriting = geminiRows(geminiCandidates());
    co_await std::move(rewriting);
}

} // namespace tavelo
