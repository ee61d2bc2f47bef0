/*
 * Turns UTF-16 text and command lines into the forms the runner passes on. utf16ToUtf8 has one
 * branch on the Windows API and one that decodes surrogate pairs itself and builds the bytes
 * through appendUtf8. splitCommandLine walks the line once with a single index, carrying the
 * current argument and the quote state from character to character. argumentsAfterProgramName
 * takes such a split list, drops its first entry and passes the rest through utf16ToUtf8. No state
 * is kept between calls.
 */
#include "runner/platform/text_conversion.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavelo::platform {

namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Writes one code point in one to four bytes: the lead byte carries the length and the top bits,
// each later byte six more bits. U+20AC becomes E2 82 AC. The caller must already have rejected
// lone surrogates, as they are not checked here.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

} // namespace

std::string utf16ToUtf8(const char16_t* text)
{
    if (!text)
        return {};
#ifdef _WIN32
    const auto* wide = reinterpret_cast<const wchar_t*>(text);
    const int withTerminator =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator because the input length is given as -1. A failed call
    // returns 0 and so gives -1 here, an empty string gives 0; the test below catches both.
    const int length = withTerminator - 1;
    if (length <= 0)
        return {};
    std::string out(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out.data(), length, nullptr, nullptr) == 0)
        return {};
    return out;
#else
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        char16_t c = *p;
        if (isHighSurrogate(c)) {
            // Reading p[1] stays in bounds: at worst it is the terminator, which is no low
            // surrogate. One bad unit discards everything converted so far.
            if (!isLowSurrogate(p[1]))
                return {};
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
            appendUtf8(out, cp);
            ++p;
        } else if (isLowSurrogate(c)) {
            return {};
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
#endif
}

std::vector<std::u16string> splitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> args;
    size_t i = 0;
    const size_t n = line.size();

    // The program name: no backslash rules, a leading quote runs to the next quote.
    std::u16string program;
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"')
            program += line[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && !isBlank(line[i]))
            program += line[i++];
    }
    // An empty line gives an empty list, while a line that starts with a blank gives an empty
    // program name.
    if (n == 0)
        return args;
    args.push_back(program);

    while (i < n && isBlank(line[i]))
        ++i;

    std::u16string current;
    bool inArgument = false;
    int quotes = 0; // 1 while inside a quoted run
    while (i < n) {
        const char16_t c = line[i];
        if (isBlank(c) && quotes == 0) {
            args.push_back(current);
            current.clear();
            inArgument = false;
            while (i < n && isBlank(line[i]))
                ++i;
            continue;
        }
        // Set before the character is examined, so that a bare "" still yields an empty argument.
        inArgument = true;
        if (c == u'\\') {
            size_t backslashes = 0;
            while (i < n && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && line[i] == u'"') {
                // Before a quote, backslashes count in pairs: three and a quote give one backslash
                // and a literal quote, two and a quote give one backslash and a quote that opens
                // or closes a run.
                current.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    current += u'"'; // escaped quote
                    ++i;
                }
                // An even count leaves the quote to the quote rule below.
            } else {
                current.append(backslashes, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            ++quotes;
            ++i;
            // A run of quotes: every third one (counting the opening quote)
            // is a literal quote; "" inside a quoted run ends it.
            while (i < n && line[i] == u'"') {
                if (++quotes == 3) {
                    current += u'"';
                    quotes = 0;
                }
                ++i;
            }
            // Two quotes opened and closed a run, so blanks separate again. Thus "a""b" counts 1,
            // then 2 and 3, and gives a"b.
            if (quotes == 2)
                quotes = 0;
            continue;
        }
        current += c;
        ++i;
    }
    if (inArgument)
        args.push_back(current);
    return args;
}

std::vector<std::string> argumentsAfterProgramName(const std::vector<std::u16string>& split)
{
    std::vector<std::string> out;
    for (size_t i = 1; i < split.size(); ++i)
        out.push_back(utf16ToUtf8(split[i].c_str()));
    return out;
}

} // namespace tavelo::platform
