// Arguments reach the application code as the Windows rules give them, on
// every platform: the command-line split, the UTF-16 to UTF-8 conversion and
// the arguments taken from argv.
#include "runner/platform/platform.h"
#include "runner/platform/text_conversion.h"

#include <gtest/gtest.h>

namespace tavelo::platform {
namespace {

TEST(Utf16ToUtf8, ConvertsValidText)
{
    EXPECT_EQ(utf16ToUtf8(u"plain"), "plain");
    EXPECT_EQ(utf16ToUtf8(u"Caf\u00e9 \u65e5\u672c"), "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(utf16ToUtf8(u"\U0001F5BC frame"), "\xf0\x9f\x96\xbc frame"); // a surrogate pair
}

TEST(Utf16ToUtf8, NullEmptyAndInvalidInputGiveEmptyText)
{
    EXPECT_EQ(utf16ToUtf8(nullptr), "");
    EXPECT_EQ(utf16ToUtf8(u""), "");
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneLow[] = {u'a', 0xDE00, 0};
    const char16_t highAtEnd[] = {u'a', 0xD83D, 0};
    EXPECT_EQ(utf16ToUtf8(loneHigh), "");
    EXPECT_EQ(utf16ToUtf8(loneLow), "");
    EXPECT_EQ(utf16ToUtf8(highAtEnd), "");
}

struct SplitCase {
    const char16_t* line;
    std::vector<std::string> arguments; // after the program name
};

TEST(CommandLine, SplitsLikeTheWindowsShell)
{
    const SplitCase cases[] = {
        {u"tavelo.exe", {}},
        {u"tavelo.exe   ", {}},
        {u"tavelo.exe word \"quoted text\"", {"word", "quoted text"}},
        {u"tavelo.exe \"\"", {""}},
        {u"tavelo.exe a \"\" b", {"a", "", "b"}},
        {u"\"C:\\Program Files\\Tavelo\\tavelo.exe\" --verbose", {"--verbose"}},
        {u"tavelo.exe a\\\\b", {"a\\\\b"}},        // backslashes not before a quote stay
        {u"tavelo.exe a\\\"b", {"a\"b"}},          // an odd count escapes the quote
        {u"tavelo.exe \"a\\\\\" b", {"a\\", "b"}}, // an even count halves and the quote closes
        {u"tavelo.exe \"a\"\"b\" c", {"a\"b c"}}, // "" inside quotes is a quote and ends them; the next one opens again
        {u"tavelo.exe \"unterminated text", {"unterminated text"}},
        {u"tavelo.exe one\ttwo", {"one", "two"}},
    };
    for (const auto& c : cases) {
        const auto split = splitCommandLine(c.line);
        EXPECT_EQ(argumentsAfterProgramName(split), c.arguments)
            << std::string(split.empty() ? "" : utf16ToUtf8(c.line));
    }
}

TEST(CommandLine, ProgramNameIsTakenWithoutEscapes)
{
    const auto split = splitCommandLine(u"\"C:\\Tools\\tavelo.exe\" x");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], u"C:\\Tools\\tavelo.exe");
}

TEST(CommandLine, ArgumentThatDoesNotConvertKeepsItsPlaceAsEmptyText)
{
    const std::vector<std::u16string> split = {u"tavelo", u"first", std::u16string(1, char16_t(0xDC00)), u"third"};
    EXPECT_EQ(argumentsAfterProgramName(split), (std::vector<std::string>{"first", "", "third"}));

    char program[] = "tavelo";
    char first[] = "caf\xc3\xa9";
    char broken[] = "bad\xff";
    char empty[] = "";
    char* argv[] = {program, first, broken, empty};
    EXPECT_EQ(commandLineArguments(4, argv), (std::vector<std::string>{"caf\xc3\xa9", "", ""}));
    EXPECT_TRUE(commandLineArguments(1, argv).empty());
}

} // namespace
} // namespace tavelo::platform
