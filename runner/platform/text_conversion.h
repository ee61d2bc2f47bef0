#pragma once
// Wide-string and command-line helpers of the runner. They follow the
// Windows rules (WideCharToMultiByte with WC_ERR_INVALID_CHARS,
// CommandLineToArgvW) on every platform, so arguments reach the
// application code the same way everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::platform {

// UTF-8 form of a null-terminated UTF-16 string. Null input, empty input and
// invalid UTF-16 (an unpaired surrogate) all give an empty string.
std::string utf16ToUtf8(const char16_t* text);

// Splits a whole command line the way CommandLineToArgvW does: the program
// name first (quoted up to the next quote, else up to the first blank), then
// the arguments with the backslash and double-quote rules.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

// The arguments after the program name, each converted with utf16ToUtf8; an
// argument that does not convert keeps its place as an empty string.
std::vector<std::string> argumentsAfterProgramName(const std::vector<std::u16string>& split);

} // namespace tavelo::platform
