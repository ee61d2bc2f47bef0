#pragma once
// Qt's warnings of programming mistakes fail the running test: a style sheet
// Qt cannot parse, a QString::arg with more values than places, a connection
// to a signal that does not exist, a timer started from the wrong thread. Qt
// only prints these and carries on, so without this they pass unseen. Every Qt
// test program installs the handler from its main (test_main.cpp); the list of
// mistakes and the warnings allowed from outside our code are in
// qt_mistakes.cpp.

#include <QString>

#include <span>

namespace tavelo::testing {

struct QtMistake {
    const char* words; // part of Qt's message
    const char* meaning;
};

struct QtAllowance {
    const char* words; // part of the message
    const char* why;   // why it is not a mistake of ours
};

// What Qt says when the calling code got something wrong, and the messages
// among those that come from outside our code.
std::span<const QtMistake> qtMistakes();
std::span<const QtAllowance> qtAllowances();

// The mistake `message` reports, or null when it reports none or is allowed.
const QtMistake* qtMistakeIn(const QString& message, std::span<const QtMistake> mistakes = qtMistakes(),
                             std::span<const QtAllowance> allowed = qtAllowances());

// Puts the handler in front of the one installed before it, which still gets
// every message. Once per process; later calls do nothing.
void installQtMistakeHandler();

// Mistakes reported while no test was running (during start-up or after the
// last test); they fail the program rather than a test.
int qtMistakesOutsideTests();

} // namespace tavelo::testing
