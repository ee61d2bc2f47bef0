#pragma once
// The few operating-system calls the runner makes that Qt does not cover:
// console, COM, the command line, monitor DPI and the dark title bar. The
// Win32 implementation is built on Windows, the Qt one everywhere else.

#include <QByteArray>
#include <QPoint>
#include <QRect>

#include <string>
#include <vector>

class QWidget;

namespace tavelo::platform {

// Attach to the parent's console; under a debugger without one, open a console
// of our own. Elsewhere the inherited standard streams already serve.
void attachToParentConsole();
void openDebugConsole();

// A single-threaded COM apartment for the main thread (nothing elsewhere).
void initializeThreadApartment();
void uninitializeThreadApartment();

// The process's arguments after the program name, as UTF-8 strings. An
// argument that is not valid text arrives as an empty string in its place.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// DPI of the monitor nearest to a point (96 means no scaling).
int monitorDpiAt(QPoint point);

// Moves and sizes a top-level window to a rectangle in physical pixels.
void setWindowRectInPixels(QWidget* window, const QRect& rect);

// Asks for a dark title bar whatever the system's light or dark setting.
void setDarkTitleBar(QWidget* window);

// True for the native message that says the system's colours changed, after
// which the dark title bar is set again.
bool isColorizationChange(const QByteArray& eventType, void* message);

} // namespace tavelo::platform
