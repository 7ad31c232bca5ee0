#pragma once
// Code pages numbered as on Windows (1251, 65001, 28591, ...), converted through UTF-16 with
// glibc's iconv underneath. Conversions never fail: bytes that are not valid in the source code
// page become U+FFFD, and characters the target cannot represent become its substitute
// character ("?" in that code page; U+FFFD in UTF-8). An unsupported code page converts to
// nothing.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Code page of every byte string the application hands over. Fixed on first use from the
// codeset of the process locale (LC_ALL / LC_CTYPE / LANG); C, POSIX and unknown codesets
// count as UTF-8 (65001).
unsigned LocalCodePage();
// Code page of a locale codeset name as nl_langinfo(CODESET) gives it (65001 when unknown).
unsigned CodePageOfCodeset(std::string_view codeset);
// Test hook: fixes the local code page from now on (call it before the code under test runs).
void SetLocalCodePageForTesting(unsigned cp);

// True when text can be converted to and from this code page as a byte string. UTF-16 and
// UTF-32 (1200, 1201, 12000, 12001) are refused: they are not byte strings a message carries.
bool IsCodePageSupported(unsigned cp);

// Name under which iconv knows the code page, or nullptr.
const char* IconvName(unsigned cp);

std::u16string MultiByteToWide(unsigned cp, std::string_view in);
std::string WideToMultiByte(unsigned cp, std::u16string_view in);
// Forms that reuse the caller's buffer (its previous contents are replaced).
void MultiByteToWide(unsigned cp, std::string_view in, std::u16string& out);
void WideToMultiByte(unsigned cp, std::u16string_view in, std::string& out);

// Converts runs of UTF-16 to one code page. Every run is converted completely and on its own:
// a stateful code page (the ISO-2022 family, UTF-7) starts each run in its initial state and
// returns to it at the end, so each result is a self-contained byte run.
class WideConverter {
public:
    // Throws platform::Exception "Codepage \"<cp>\" not supported." for an unsupported page.
    explicit WideConverter(unsigned cp);
    WideConverter(const WideConverter&) = delete;
    WideConverter& operator=(const WideConverter&) = delete;

    unsigned CodePage() const { return cp_; }
    // Writes the bytes of the run to out (at most outSize) and returns their count; with a null
    // out it only returns the count needed.
    std::size_t Convert(std::u16string_view in, char* out, std::size_t outSize);
    std::string Convert(std::u16string_view in);

private:
    unsigned cp_;
    std::string buffer_;
};

// OEM code page paired with an ANSI code page (1251 -> 866, ...), or 0 when there is none.
unsigned OemCodePageFor(unsigned ansiCp);
// Local code page text in its OEM code page, byte for byte. Text stays unchanged when the
// local code page has no OEM partner that differs from it (UTF-8, 874, 932, 936, 949, 950,
// 1258, code pages that are not Windows ANSI pages) or the partner cannot be converted.
std::string AnsiToOem(std::string_view in);
// Upper case in the local code page by the Unicode case rules; a character whose upper case
// the code page cannot represent stays as it is.
std::string AnsiUpperCase(std::string_view in);
// Lower case in the local code page, by the same rules.
std::string AnsiLowerCase(std::string_view in);

} // namespace platform
