#pragma once
// MIME charset names and code pages: the charset table, the client's charset selection,
// character stepping in multi-byte code pages and conversion between code pages.

#include "platform/codepage.h"
#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// Code page of the no-charset marker row.
inline constexpr unsigned kNoCharsetCodePage = 65536;

struct CharsetRow {
    std::uint8_t row;
    unsigned codePage;
    std::string_view names; // lower case, space separated; the first is the MIME name
    std::string_view displayName;
};

// The 80 rows. Row 0 stands for the local code page (names of the row listed for it), row 1
// is the no-charset marker.
std::vector<CharsetRow> CharsetTable();

// Finds the code page of a charset name (letter case ignored). Fails for unknown names and for
// code pages the platform cannot convert.
// The text without spaces and control characters (bytes up to 0x20) at both ends.
std::string_view TrimControls(std::string_view s);
inline std::string Trimmed(std::string_view s) {
    return std::string(TrimControls(s));
}
// ASCII letters in lower case; other bytes unchanged (charset names, file extensions).
std::string AsciiLower(std::string_view s);

bool MimeNameToCodePage(std::string_view name, unsigned& codePage);
// Primary MIME name of a code page; 0 names the local code page; empty when not listed.
std::string CodePageToMimeName(unsigned codePage);
bool IsSingleByteCodePage(unsigned codePage);
// Target code pages that are reached only through UTF-16 (ISO-2022 family, EUC-JP, HZ,
// GB18030, ISCII); UTF-7 (65000) is treated the same way by the callers.
bool IsSpecialCodePage(unsigned codePage);

// Steps over one character of a zero-terminated byte string; codePage 0 = local code page.
// At the terminating zero the position does not move.
const char* NextChar(const char* p, unsigned codePage);
// The same over a text: index of the character after the one at pos (0-based). The end of the
// text and a zero byte count as the terminator.
std::size_t NextChar(std::string_view text, std::size_t pos, unsigned codePage);
// Byte length of the character at index i (0-based), at least one.
inline std::size_t CharLength(std::string_view text, std::size_t i, unsigned codePage) {
    const std::size_t next = NextChar(text, i, codePage);
    return next > i ? next - i : 1;
}
// True when byte b starts a character of more than one byte in the code page (0 = local).
bool IsLeadByte(unsigned char b, unsigned codePage);

// Text converted between code pages through UTF-16; characters the target lacks become its
// substitute character. Empty text or equal code pages: the text unchanged.
std::string ConvertCodePage(std::string_view text, unsigned fromCodePage, unsigned toCodePage);

// Converts runs of UTF-16 to one code page, each run complete and independent of the others.
class CodePageConverter {
public:
    // Throws platform::Exception "Codepage \"<cp>\" not supported.".
    explicit CodePageConverter(unsigned codePage) : converter_(codePage) {}
    // With a null out: the byte count needed; otherwise the bytes written (at most outSize).
    std::size_t Convert(std::u16string_view units, char* out, std::size_t outSize) {
        return converter_.Convert(units, out, outSize);
    }
    std::string Convert(std::u16string_view units) { return converter_.Convert(units); }

private:
    platform::WideConverter converter_;
};

// A charset name that the table lacks.
class ECharsetError : public platform::Exception {
public:
    using platform::Exception::Exception;
    std::string ClassName() const override { return "ECharsetError"; }
};

// The client's CharSet with the fields that follow from it.
struct CharsetSelection {
    std::string charSet;     // as assigned: trimmed, lower case
    unsigned targetCodePage; // code page of charSet
    bool multiByte;          // targetCodePage is not a single-byte code page
};

// A new client's selection: the local code page and its name.
CharsetSelection InitialCharsetSelection();
// Assigns a charset name. An unknown name puts the selection on the local code page and throws
// ECharsetError: Charset "<value as passed>" is not supported
void AssignCharSet(CharsetSelection& selection, std::string_view value);

} // namespace mime
