#pragma once
// The platform keychain for real, kept away from the machine's own: one test
// of the running program again in a child process, on a private session bus
// with GNOME Keyring in the state a case needs (or with no bus to reach at
// all), its own HOME and no display, so any prompt is dismissed as when the
// user declines it.
//
//     if (inKeyringChild("locked")) { ...the case...; return; }
//     expectChildPassed(runInKeyringSession("locked", "Suite.Test", Keyring::locked, home.path()));

#include <QString>

namespace tavelo::testing {

enum class Keyring {
    none,         // no session bus: no keyring runs
    unlocked,     // a login keyring with an empty password, unlocked
    locked,       // a login keyring with a password, locked before the child starts
    uncreated,    // a keyring running with no login keyring yet
    withPassword, // a login keyring with a password, unlocked: lockLoginKeyring() locks it
};

struct ChildRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Whether this process is the child running case `mode`.
bool inKeyringChild(const char* mode);
// Runs `test` of this program again as the child of case `mode`.
ChildRun runInKeyringSession(const char* mode, const QString& test, Keyring keyring, const QString& home);
// The child ran its one test, and it passed.
void expectChildPassed(const ChildRun& run);
// In the child: locks the login keyring, as the desktop does after a while.
bool lockLoginKeyring();

} // namespace tavelo::testing
