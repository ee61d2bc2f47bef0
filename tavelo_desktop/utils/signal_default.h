#pragma once
// The end a signal handler hands on to: the signal's default action, as if no
// handler had been installed (same exit status, a core dump where the signal
// makes one). Async-signal-safe.

#if defined(__unix__)

#include <csignal>
#include <unistd.h>

namespace tavelo {

[[noreturn]] inline void endBySignalsDefault(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig); // only when the default action did not end the process
}

} // namespace tavelo

#endif
