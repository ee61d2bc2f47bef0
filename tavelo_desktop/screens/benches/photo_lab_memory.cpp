/*
 * Keeps the lab's state in one object for the process, and a row's settings in a short list with
 * one entry per source. instance() makes the memory on the first call and again after
 * startAfresh(), leaving earlier ones alive. maskSettingsStale() compares the mask settings of the
 * last render with the current ones.
 */
#include "tavelo_desktop/screens/benches/photo_lab_memory.h"

#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/photo_lab/cloud_library_client.h"

#include <cmath>
#include <vector>

namespace tavelo {

// The pointer goes into the row's own list, so a later setSettings() that adds a source can leave
// it dangling.
const LabSettings* LabRow::settingsFor(LabSource source) const
{
    for (const auto& [s, settings] : this->settings)
        if (s == source)
            return &settings;
    return nullptr;
}

void LabRow::setSettings(LabSource source, LabSettings value)
{
    for (auto& [s, settings] : this->settings)
        if (s == source) {
            settings = std::move(value);
            return;
        }
    settings.emplace_back(source, std::move(value));
}

PhotoLabMemory::PhotoLabMemory(std::shared_ptr<CloudLibraryClient> client, QObject* parent)
    : QObject(parent), client(std::move(client))
{
}

PhotoLabMemory::~PhotoLabMemory() = default;

namespace {

// Every memory of the process, the current one last; each lives to the end of
// the process, as runs may still be writing into it.
std::vector<PhotoLabMemory*>& memories()
{
    static auto* all = new std::vector<PhotoLabMemory*>();
    return *all;
}

bool g_afresh = false;

} // namespace

PhotoLabMemory& PhotoLabMemory::instance()
{
    if (memories().empty() || g_afresh) {
        memories().push_back(new PhotoLabMemory(std::make_shared<CloudLibraryClient>()));
        g_afresh = false;
    }
    return *memories().back();
}

void PhotoLabMemory::startAfresh() { g_afresh = true; }

bool PhotoLabMemory::maskSettingsStale() const
{
    // With no rows nothing is stale, and gold values within 0.001 count as equal.
    return !rows.isEmpty()
           && (renderedSegmentation != segmentation || std::abs(renderedHairGolden - hairGolden) > 0.001);
}

} // namespace tavelo
