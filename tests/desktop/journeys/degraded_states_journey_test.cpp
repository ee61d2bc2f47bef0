// The states a user meets when something is down or refuses: the remote
// photo server unreachable, the keyring declining to keep a secret, a Wi-Fi
// join failing. Each is met through the real window with the peer down, and
// what is shown is checked against what happened: on screen, on disk, at
// the loopback peers, and after a restart wherever something is stored.

#include "journey_steps.h"

#include <gtest/gtest.h>

namespace tavelo::testing {
namespace {

// --- The remote photo server down ---------------------------------------------------------



// --- Secrets the keyring did not keep ------------------------------------------------------



// --- A Wi-Fi join that failed ------------------------------------------------------------



// --- The smaller states ----------------------------------------------------------------------



} // namespace
} // namespace tavelo::testing
