// Platform layer on Win32.
#ifdef _WIN32

#include "runner/platform/platform.h"
#include "runner/platform/text_conversion.h"

#include <QWidget>

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace tavelo::platform {

namespace {
// Spelled out as a number so that the build does not depend on an SDK whose headers define the
// name.
constexpr DWORD kUseImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE
}

void openDebugConsole()
{
    // AllocConsole fails when the process already has a console; the streams are then left as they
    // are.
    if (!AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout))
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr))
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

// Started from a terminal, the process writes to that terminal's console. With no console to
// attach to, a new one is opened, but only under a debugger.
void attachToParentConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        openDebugConsole();
}

void initializeThreadApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void uninitializeThreadApartment() { CoUninitialize(); }

// Ignores the narrow argv, whose ANSI code page cannot hold every character, and splits the wide
// command line instead. Index 0, the program name, is skipped.
std::vector<std::string> commandLineArguments(int, char**)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return {};
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i)
        out.push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    // CommandLineToArgvW returns one block for the array and its strings, so a single LocalFree
    // releases it, and only after the loop has read them.
    LocalFree(argv);
    return out;
}

int monitorDpiAt(QPoint point)
{
    HMONITOR monitor = MonitorFromPoint(POINT{point.x(), point.y()}, MONITOR_DEFAULTTONEAREST);
    UINT dpiX = 96;
    UINT dpiY = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)))
        return 96;
    return static_cast<int>(dpiX);
}

void setWindowRectInPixels(QWidget* window, const QRect& rect)
{
    const HWND hwnd = reinterpret_cast<HWND>(window->winId());
    // The rectangle is passed in physical pixels. SWP_NOZORDER makes the null second argument
    // ignored, and SWP_NOACTIVATE leaves the focus alone.
    SetWindowPos(hwnd, nullptr, rect.x(), rect.y(), rect.width(), rect.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void setDarkTitleBar(QWidget* window)
{
    const HWND hwnd = reinterpret_cast<HWND>(window->winId());
    const BOOL enable = TRUE;
    DwmSetWindowAttribute(hwnd, kUseImmersiveDarkMode, &enable, sizeof(enable));
}

bool isColorizationChange(const QByteArray& eventType, void* message)
{
    // The type must be checked first: message points to a MSG only for this kind of native event.
    if (eventType != "windows_generic_MSG")
        return false;
    return static_cast<MSG*>(message)->message == WM_DWMCOLORIZATIONCOLORCHANGED;
}

} // namespace tavelo::platform

#endif
