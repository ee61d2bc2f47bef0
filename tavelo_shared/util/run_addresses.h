#pragma once
// The addresses the application reaches on its own, which a development, demo
// or screenshot run can point elsewhere (a loopback fake): a start option
// "--frame-address URL" (or "--frame-address=URL") or an environment variable
// TAVELO_FRAME_ADDRESS, the option winning. Set once by the application's
// entry point; services read them where they take their default hosts.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <span>

class QProcessEnvironment;

namespace tavelo {

enum class RunAddress {
    frameAccessPoint, // the frame's own Wi-Fi access point
    cloudBackend,     // the firmware backend and the release feed
    openAi,           // AI analysis, smart-import tagging, generated images
    gemini,           // AI enhancement
    photoLibrary,     // the photo library's sign-in, picker, API and photo hosts
    guides,           // the documentation site the guides page shows
};

struct RunAddressEntry {
    RunAddress address;
    const char* option;   // "--frame-address"
    const char* variable; // "TAVELO_FRAME_ADDRESS"
};

std::span<const RunAddressEntry> runAddressEntries();

// Reads the options and variables for this run, replacing what an earlier
// call set. Returns one line per value that is not an http(s) address with a
// host, which is ignored (the default stays).
QStringList setRunAddresses(const QStringList& arguments, const QProcessEnvironment& environment);
void clearRunAddresses();

// The run's address for `which`, else `fallback`.
QUrl runAddress(RunAddress which, const QString& fallback);

} // namespace tavelo
