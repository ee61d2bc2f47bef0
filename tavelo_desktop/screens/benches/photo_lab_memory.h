#pragma once
// What the photo lab keeps while its page is not shown: the cloud client, the
// sample's rows with their renders, the votes, the albums, every typed field
// and switch, the view state and the flags. The page is rebuilt each time it
// is shown and takes the one memory of the process; a run that goes on while
// the page is away keeps filling it and says so through changed(). Nothing
// here is written to disk.

#include "tavelo_desktop/logic/lab_settings.h"
#include "tavelo_desktop/logic/lab_votes.h"
#include "tavelo_desktop/services/photo_lab/cloud_library_records.h"
#include "tavelo_desktop/services/photo_lab/skin_masks.h"
#include "tavelo_shared/processing/eink_process_params.h"
#include "tavelo_shared/util/json.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavelo {

class CloudLibraryClient;
class DirectTransferService;

// The mask planes handed to the processor.
struct LabPlanes {
    QByteArray skin;
    std::optional<QByteArray> hair;
    int width = 0;
    int height = 0;
};

// One photo of the sample and what the lab made of it.
struct LabRow {
    CloudPhoto photo;
    std::optional<QByteArray> original;
    std::optional<FaceRects> faceRects;
    std::optional<SkinMasks> masks;
    std::optional<LabPlanes> planes;
    QString maskNote;
    std::optional<QByteArray> gemini;
    bool geminiBusy = false;
    bool landscape = false;
    std::vector<std::pair<LabSource, LabSettings>> settings; // in insertion order
    std::map<LabSource, QByteArray> renders;
    std::optional<QString> error;
    // Grows with every change, so a view redraws only the rows that changed.
    int revision = 0;

    const LabSettings* settingsFor(LabSource source) const;
    void setSettings(LabSource source, LabSettings settings);
    // The first eight characters of the id (the whole id when shorter).
    QString shortId() const { return photo.id.left(8); }
};

class PhotoLabMemory : public QObject
{
    Q_OBJECT
public:
    explicit PhotoLabMemory(std::shared_ptr<CloudLibraryClient> client, QObject* parent = nullptr);
    ~PhotoLabMemory() override;

    // The process's memory, with a client on the application's settings.
    static PhotoLabMemory& instance();
    // The next instance() is a new memory, as a new start of the program
    // finds it (a journey's restart in one test process). The one before
    // stays alive for the runs still writing into it.
    static void startAfresh();

    std::shared_ptr<CloudLibraryClient> client;
    // Made on first use by any page, then shared; keeps its connected state.
    std::shared_ptr<DirectTransferService> transfer;

    QList<std::shared_ptr<LabRow>> rows;
    QList<LabVote> votes;
    QList<CloudAlbum> albums;
    std::optional<CloudAlbum> album;
    QString email, password, token, umk;
    QString count = QStringLiteral("60");
    QString seed = QStringLiteral("1");
    bool fullSize = false;
    bool paperLook = false;
    bool panelColours = true;
    bool segmentation = true;
    double hairGolden = 0.0;
    bool renderedSegmentation = true;
    double renderedHairGolden = 0.0;
    bool pairs = false;
    LabSource pairSource = LabSource::measured;
    int pairIndex = 0;
    QString status;
    // What the keyring did not give, in its words, each said with its own
    // "Try again"; empty once read: the stored sign-in, and the AI keys a
    // Gemini click needed, with the rows that click meant.
    QString signInUnread;
    QString aiKeysUnread;
    QList<std::weak_ptr<LabRow>> geminiWaiting;
    bool frameOnline = false;
    bool started = false;
    QString find;
    std::map<QString, Json> flags; // photo id -> {"note", "source", …}
    bool flaggedOnly = false;

    // A sign-in, pull or reload is under way, and the progress of its render.
    // Kept here rather than on the page, so a page shown again during a run
    // shows its progress and does not start a second one.
    bool busy = false;
    int done = 0;
    int total = 0;
    // Counts pulls and reloads: pictures of an earlier run never stand in for this one's.
    int run = 0;

    // A sheet or pairs view may tell the rows apart by this.
    bool maskSettingsStale() const;
    // Tells the page, when one is shown, to show the memory again.
    void notify() { emit changed(); }

signals:
    void changed();
};

} // namespace tavelo
