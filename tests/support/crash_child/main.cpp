// tavelo-crash-child MODE LOG: writes the crash log LOG as the application's
// start-up does, installs the crash handlers, then crashes in the way MODE
// names ("segv", "abort", "bus", "fpe", "ill", "terminate", "fatal").
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/crash_signals.h"

#include <QString>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// Not inlined and exported, so each shows in the stack by its name.
extern "C" {

// The sanitizers would report these two crashes and end the process themselves,
// before the signal the crash handlers are there for.
#define TAVELO_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

TAVELO_UNCHECKED __attribute__((noinline)) void crashBySegmentationFault()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Called through a pointer the compiler cannot see through, so the caller
// does not end in a call that never returns: its return address then stays
// inside it and the stack names it.
void (*volatile g_abort)() = std::abort;
void (*volatile g_throw)() = [] { throw std::runtime_error("thrown on purpose"); };
void (*volatile g_fatal)() = [] { qFatal("fatal on purpose"); };

__attribute__((noinline)) void crashByAbort()
{
    g_abort();
    std::puts("not aborted");
}

__attribute__((noinline)) void crashByBusError(const char* scratch)
{
    // Reading a mapped page past the end of an empty file raises SIGBUS.
    const int fd = open(scratch, O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED)
        raise(SIGBUS);
    (void)page[0];
}

TAVELO_UNCHECKED __attribute__((noinline)) int crashByDivisionByZero(int divisor)
{
    volatile int dividend = 1;
    return dividend / divisor;
}

__attribute__((noinline)) void crashByIllegalInstruction()
{
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("ud2");
#else
    raise(SIGILL);
#endif
}

__attribute__((noinline)) void crashByFatalMessage()
{
    g_fatal();
    std::puts("not ended");
}

__attribute__((noinline)) void crashByUncaughtException()
{
    g_throw();
    std::puts("not thrown");
}
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tavelo-crash-child segv|abort|bus|fpe|ill|terminate|fatal LOG\n");
        return 2;
    }
    // The test reads the log; a core file would only litter the machine.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    const QString log = QString::fromLocal8Bit(argv[2]);
    tavelo::initCrashLog(log);
    tavelo::installEngineErrorHook();
    tavelo::installCrashHandlers();

    const std::string mode = argv[1];
    if (mode == "segv")
        crashBySegmentationFault();
    else if (mode == "abort")
        crashByAbort();
    else if (mode == "bus")
        crashByBusError((std::string(argv[2]) + ".scratch").c_str());
    else if (mode == "fpe")
        return crashByDivisionByZero(argc - 3);
    else if (mode == "ill")
        crashByIllegalInstruction();
    else if (mode == "terminate")
        crashByUncaughtException();
    else if (mode == "fatal")
        crashByFatalMessage();
    return 3; // not crashed
}
