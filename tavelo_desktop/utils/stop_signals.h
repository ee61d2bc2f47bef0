#pragma once
// A stop asked by signal (SIGTERM from a logout or a service manager, SIGINT
// from a terminal's Ctrl+C, SIGHUP when the terminal's session ends) goes the
// way of closing the window: the handler only writes the signal's number to a
// pipe (async-signal-safe), and the event loop reads it and calls the stop
// asked for. A second signal while that stop runs ends the process at once,
// by the signal's default action.

#include <QString>

#include <functional>

namespace tavelo {

// Installs the handlers and calls `stop` on the event loop's thread with the
// signal's name ("SIGTERM") for the first signal. Replaces the stop of an
// earlier call; a signal that came before it waits for it.
void watchStopSignals(std::function<void(const QString& signal)> stop);
// Gives the signals their default action back (the process then ends on the
// first one) and forgets the stop. Nothing when not watching.
void stopWatchingStopSignals();

} // namespace tavelo
