/*
 * Tests for the charset layer: the table of MIME charset names and code pages, lookups in both
 * directions, stepping over whole characters in multi-byte pages, conversion between pages through
 * Unicode, the stateless converter class, and how a client picks its charset. They also cover the
 * platform helpers for the local code page, ANSI-to-OEM conversion and upper-casing. Row 0 of the
 * table, code page 0 and the default charset all depend on the platform's local code page. A test
 * that relies on a particular local page pins it with a scoped LocalCodePage object. That object
 * restores the previous page when the test ends, so later tests are not affected.
 */
#include "mime/charsets.h"
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

namespace {

using mime::CharsetSelection;

// Restores the local code page a test fixed.
class LocalCodePage {
public:
    // The page in force is read before it is overridden. The destructor also runs when an ASSERT_*
    // returns early from a test body, so a failed assertion does not leave the page changed for
    // the next test.
    explicit LocalCodePage(unsigned cp) : saved_(platform::LocalCodePage()) {
        platform::SetLocalCodePageForTesting(cp);
    }
    ~LocalCodePage() { platform::SetLocalCodePageForTesting(saved_); }

private:
    // The local code page that was active before this object set its own.
    unsigned saved_;
};

// Each value is cut to one char, so only its low eight bits survive. For example, 0x141 would
// become 0x41.
std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values)
        s += static_cast<char>(v);
    return s;
}

// Row 0 is the local code page with that page's names. Row 1 is a marker row holding
// kNoCharsetCodePage and no names. Rows from index 2 onward store their own index in `row`, and
// their first names and code pages must match `expected` in order.
TEST(CharsetTable, RowsInOrderWithLocalAndMarkerRows) {
    LocalCodePage local(1251);
    const std::string expected =
        "utf-8 65001; windows-1250 1250; windows-1251 1251; windows-1252 1252; windows-1253 "
        "1253; windows-1254 1254; windows-1255 1255; windows-1256 1256; windows-1257 1257; "
        "windows-1258 1258; iso-8859-1 28591; iso-8859-2 28592; iso-8859-3 28593; iso-8859-4 "
        "28594; iso-8859-5 28595; iso-8859-6 28596; iso-8859-7 28597; iso-8859-8 28598; "
        "iso-8859-8-i 38598; iso-8859-9 28599; iso-8859-13 28603; iso-8859-15 28605; "
        "iso-2022-jp 50220; csiso2022jp 50221; iso-2022-jp-2 50222; iso-2022-kr 50225; "
        "iso-2022-cn 50229; x-cp50227 50227; euc-jp 51932; gb_2312-80 20936; gb2312 936; "
        "hz-gb-2312 52936; gb18030 54936; euc-cn 51936; koi8-r 20866; koi8-u 21866; utf-16 "
        "1200; utf-16be 1201; utf-7 65000; shift_jis 932; big5 950; ks_c_5601-1987 949; euc-kr "
        "51949; windows-874 874; ibm037 37; ibm437 437; ibm500 500; ibm850 850; ibm852 852; "
        "ibm855 855; ibm857 857; ibm00858 858; ibm860 860; ibm861 861; ibm862 862; ibm863 863; "
        "ibm864 864; ibm865 865; ibm866 866; ibm869 869; ibm870 870; ibm1026 1026; ibm1047 "
        "1047; ibm01140 1140; ibm01141 1141; ibm01142 1142; ibm01143 1143; ibm01144 1144; "
        "ibm01145 1145; ibm01146 1146; ibm01147 1147; ibm01148 1148; ibm01149 1149; macintosh "
        "10000; utf-32 12000; utf-32be 12001; us-ascii 20127; t.61-8bit 20261";
    // With 80 rows in all and two special rows, `expected` has to list exactly the remaining 78 in
    // order.
    const auto table = mime::CharsetTable();
    ASSERT_EQ(table.size(), 80u);
    EXPECT_EQ(table[0].codePage, 1251u);
    EXPECT_EQ(table[0].names, "windows-1251");
    EXPECT_EQ(table[1].codePage, mime::kNoCharsetCodePage);
    EXPECT_EQ(table[1].names, "");
    std::string actual;
    for (std::size_t i = 2; i < table.size(); ++i) {
        EXPECT_EQ(table[i].row, i);
        if (!actual.empty())
            actual += "; ";
        // Only the first name of each row is compared. When a row has a single name, find returns
        // npos and substr takes the whole string.
        actual += std::string(table[i].names.substr(0, table[i].names.find(' '))) + " " +
                  std::to_string(table[i].codePage);
    }
    EXPECT_EQ(actual, expected);
}

// Code page 737 has no row of its own, so row 0 carries the page with empty names.
// CodePageToMimeName(0) resolves 0 to that same local page, so it returns the empty string.
TEST(CharsetTable, LocalRowHasNoNamesForAnUnlistedCodePage) {
    LocalCodePage local(737);
    const auto table = mime::CharsetTable();
    EXPECT_EQ(table[0].codePage, 737u);
    EXPECT_EQ(table[0].names, "");
    EXPECT_EQ(mime::CodePageToMimeName(0), "");
}

// Rows 0 and 1 are skipped because row 0 repeats the names of a listed row, which would otherwise
// count as duplicates. The istringstream splits each names field at whitespace.
TEST(CharsetTable, NamesAreLowerCaseAndUnique) {
    std::set<std::string> seen;
    const auto table = mime::CharsetTable();
    for (std::size_t i = 2; i < table.size(); ++i) {
        std::istringstream names{std::string(table[i].names)};
        for (std::string name; names >> name;) {
            for (char c : name)
                EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
            EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
        }
    }
}

// Lookups ignore letter case ("UTF-8", "CsShiftJis"), and every alias resolves to the code page of
// the row it belongs to.
TEST(MimeNameToCodePage, AliasesAndLetterCase) {
    const struct {
        const char* name;
        unsigned cp;
    } cases[] = {
        {"utf-8", 65001},
        {"UTF-8", 65001},
        {"Latin1", 28591},
        {"cp819", 28591},
        {"ISO_8859-1:1987", 28591},
        {"csisolatin1", 28591},
        {"cyrillic", 28595},
        {"asmo-708", 28596},
        {"ecma-114", 28596},
        {"latin-9", 28605},
        {"cskoi8r", 20866},
        {"gbk", 936},
        {"windows-936", 936},
        {"ms_kanji", 932},
        {"CsShiftJis", 932},
        {"big-5", 950},
        {"cp950", 950},
        {"korean", 949},
        {"ks_c_5601-1989", 949},
        {"unicode-1-1-utf-7", 65000},
        {"us", 20127},
        {"ansi_x3.4-1968", 20127},
        {"iso646-us", 20127},
        {"csascii", 20127},
        {"latin2", 28592},
        {"greek8", 28597},
        {"iso-8859-8-i", 38598},
        {"cp866", 866},
        {"ibm01146", 1146},
        {"ebcdic-cp-us", 37},
        {"mac", 10000},
        {"t.61", 20261},
        {"iso-2022-jp", 50220},
        {"csiso2022jp", 50221},
        {"x-cp50227", 50227},
        {"gb18030", 54936},
    };
    for (const auto& c : cases) {
        unsigned cp = 0;
        EXPECT_TRUE(mime::MimeNameToCodePage(c.name, cp)) << c.name;
        EXPECT_EQ(cp, c.cp) << c.name;
    }
}

// Names are matched exactly apart from letter case. A leading space or a missing dash ("utf8") is
// enough to fail. The UTF-16 and UTF-32 names and "hz-gb-2312" are refused even though the table
// lists them. A refusal leaves the output argument alone, which the 4242 sentinel checks.
TEST(MimeNameToCodePage, RefusesUnknownAndNonByteCharsets) {
    for (const char* name : {"", "klingon", " utf-8", "utf8", "utf-16", "utf-16le", "utf-16be",
                             "unicodefffe", "utf-32", "utf-32le", "utf-32be", "hz-gb-2312"}) {
        unsigned cp = 4242;
        EXPECT_FALSE(mime::MimeNameToCodePage(name, cp)) << name;
        EXPECT_EQ(cp, 4242u) << name;
    }
}

// The refused set holds the code pages of the table rows named utf-16, utf-16be, utf-32, utf-32be
// and hz-gb-2312. Every name in every other row must map back to its own row's code page.
// std::set::contains needs C++20.
TEST(MimeNameToCodePage, EveryOtherRowConverts) {
    const std::set<unsigned> refused = {1200, 1201, 12000, 12001, 52936};
    const auto table = mime::CharsetTable();
    for (std::size_t i = 2; i < table.size(); ++i) {
        std::istringstream names{std::string(table[i].names)};
        for (std::string name; names >> name;) {
            unsigned cp = 0;
            bool found = mime::MimeNameToCodePage(name, cp);
            EXPECT_EQ(found, !refused.contains(table[i].codePage)) << name;
            if (found) {
                EXPECT_EQ(cp, table[i].codePage) << name;
            }
        }
    }
}

// The reverse lookup gives a row's first name. Code page 708 maps to "iso-8859-6" although no row
// holds 708. Code page 0 stands for the local page. Unknown and out-of-range pages give "". Code
// page 1200 still gets "utf-16", because this direction applies no refusal.
TEST(CodePageToMimeName, PrimaryNames) {
    LocalCodePage local(1251);
    const struct {
        unsigned cp;
        const char* name;
    } cases[] = {{708, "iso-8859-6"},     {28596, "iso-8859-6"}, {1251, "windows-1251"},
                 {38598, "iso-8859-8-i"}, {28591, "iso-8859-1"}, {936, "gb2312"},
                 {0, "windows-1251"},     {12345, ""},           {65536, ""},
                 {1200, "utf-16"}};
    for (const auto& c : cases)
        EXPECT_EQ(mime::CodePageToMimeName(c.cp), c.name) << c.cp;
}

// Membership follows a fixed list rather than ranges. 1145, 1147 and 1149 are in while 1146 and
// 1148 are out, and 870 and 1047 are out. Code page 0 is not resolved to the local page here, so
// it counts as not single-byte.
TEST(IsSingleByteCodePage, ListMembership) {
    for (unsigned cp :
         {37u,    708u,   720u,   860u,   866u,   875u,   1145u,  1147u,  1149u,  1250u, 1258u,
          10000u, 10082u, 20127u, 20866u, 21027u, 21866u, 28591u, 28599u, 28605u, 38598u})
        EXPECT_TRUE(mime::IsSingleByteCodePage(cp)) << cp;
    for (unsigned cp : {0u, 870u, 1047u, 1146u, 1148u, 28603u, 932u, 65001u, 65000u, 20261u, 50220u,
                        10001u, 20936u})
        EXPECT_FALSE(mime::IsSingleByteCodePage(cp)) << cp;
}

// NextChar(text, from, cp) returns the index just past the character that starts at `from`. In
// UTF-8 it takes at most three continuation bytes, stops at a following lead byte, and takes a run
// of stray continuation bytes together. In code page 932 a lead byte takes the next byte with it
// unless the text ends there. A single-byte page always moves by one. At the end of the text or at
// a zero byte it returns `from` unchanged.
TEST(NextChar, StepsOverWholeCharacters) {
    const struct {
        std::string text;
        std::size_t from;
        unsigned cp;
        std::size_t to;
    } cases[] = {
        {Bytes({0xD0, 0x9F, 0x41}), 0, 65001, 2},
        {Bytes({0xD0, 0x9F, 0x41}), 2, 65001, 3},
        {Bytes({0xE2, 0x82, 0xAC, 0x41}), 0, 65001, 3},
        {Bytes({0xF0, 0x9F, 0x98, 0x80, 0x41}), 0, 65001, 4},
        {Bytes({0xF0, 0x9F, 0x98, 0x80, 0x80, 0x41}), 0, 65001, 4}, // at most three more
        {Bytes({0xC3, 0xC3, 0xA9}), 0, 65001, 1},                   // next is a lead byte
        {Bytes({0x80, 0x80, 0x41}), 0, 65001, 2},                   // stray continuation
        {Bytes({0xD0}), 0, 65001, 1},
        {Bytes({0x82, 0xA0, 0x41}), 0, 932, 2},
        {Bytes({0x82}), 0, 932, 1},
        {Bytes({0x41, 0x82}), 0, 932, 1},
        {Bytes({0xA0, 0xA0}), 0, 932, 1}, // A0 is no lead byte in 932
        {Bytes({0xC1, 0x41}), 0, 20261, 2},
        {Bytes({0xA1, 0xA1}), 0, 51949, 2},
        {Bytes({0xC9, 0xA1}), 0, 51949, 1}, // gap in the 51949 ranges
        {Bytes({0xD0, 0x9F}), 0, 1251, 1},
        {Bytes({0xD0, 0x9F}), 2, 65001, 2}, // at the end: no move
        {Bytes({0x00, 0x41}), 0, 65001, 0}, // at a zero byte: no move
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime::NextChar(c.text, c.from, c.cp), c.to) << c.cp << " from " << c.from;
}

// The pointer overload returns a pointer just past the character and stops at the terminating
// zero. For an empty string it returns the same pointer. Code page 0 means the local page, which
// is pinned to UTF-8 before the last check so that the two-byte character is stepped over as a
// whole.
TEST(NextChar, ZeroTerminatedForms) {
    const std::string utf8 = Bytes({0xD0, 0x9F, 0x41});
    EXPECT_EQ(mime::NextChar(utf8.c_str(), 65001), utf8.c_str() + 2);
    const std::string sjis = Bytes({0x82, 0xA0});
    EXPECT_EQ(mime::NextChar(sjis.c_str(), 932), sjis.c_str() + 2);
    const std::string cut = Bytes({0x82});
    EXPECT_EQ(mime::NextChar(cut.c_str(), 932), cut.c_str() + 1);
    const char* empty = "";
    EXPECT_EQ(mime::NextChar(empty, 65001), empty);
    LocalCodePage local(65001);
    EXPECT_EQ(mime::NextChar(utf8.c_str(), 0), utf8.c_str() + 2);
}

// When the two pages are equal the input comes back byte for byte, even if it is not valid in that
// page. Otherwise a character the target cannot hold becomes one substitute character of the
// target page. The same happens to an invalid or truncated source sequence. The last case shows
// that a target that is not a byte string yields the empty string.
TEST(ConvertCodePage, ConvertsThroughUnicodeWithSubstitutes) {
    const std::string zhe = Bytes({0xD0, 0x96}); // U+0416 in UTF-8
    const std::string emoji = Bytes({0xF0, 0x9F, 0x98, 0x80});
    const struct {
        std::string text;
        unsigned from, to;
        std::string expected;
    } cases[] = {
        {Bytes({0xC0}), 1251, 65001, Bytes({0xD0, 0x90})},
        {"", 1251, 65001, ""},
        {Bytes({0xFF, 0xFE}), 65001, 65001, Bytes({0xFF, 0xFE})}, // equal pages: untouched
        {zhe, 65001, 1251, Bytes({0xC6})},
        {zhe, 65001, 20866, Bytes({0xF6})},
        {zhe, 65001, 28595, Bytes({0xB6})},
        {zhe, 65001, 28591, "?"},
        {zhe, 65001, 37, Bytes({0x6F})}, // EBCDIC has its own question mark
        {emoji, 65001, 1251, "?"},       // one substitute for a surrogate pair
        {emoji, 65001, 932, "?"},
        {"a" + Bytes({0xFF}) + "b", 65001, 1251, "a?b"},
        {"a" + Bytes({0xE2, 0x82}) + "b", 65001, 28591, "a?b"}, // truncated sequence
        {Bytes({0xE3, 0x81, 0x82}), 65001, 932, Bytes({0x82, 0xA0})},
        {Bytes({0x82, 0xA0}), 932, 65001, Bytes({0xE3, 0x81, 0x82})},
        {Bytes({0xE3, 0x81, 0x82}), 65001, 50220,
         Bytes({0x1B, 0x24, 0x42, 0x24, 0x22, 0x1B, 0x28, 0x42})},
        {Bytes({0xD0, 0x9F, 0xD1, 0x80}), 65001, 866, Bytes({0x8F, 0xE0})},
        {Bytes({0x82}), 932, 65001, Bytes({0xEF, 0xBF, 0xBD})}, // cut double-byte character
        {"x", 1251, 1200, ""},                                  // not a byte string target
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime::ConvertCodePage(c.text, c.from, c.to), c.expected)
            << c.from << " -> " << c.to;
}

// Each of the 256 bytes goes to UTF-8 and back. The length must not change. Any byte that comes
// back different must equal the page's own question mark, which is found by converting "?" into
// that page, because EBCDIC pages use a different byte for it.
TEST(ConvertCodePage, SingleBytePagesRoundTripEveryByte) {
    for (unsigned cp : {1251u, 1252u, 20866u, 28591u, 28595u, 866u, 37u, 10000u}) {
        std::string all;
        for (int b = 0; b < 256; ++b)
            all += static_cast<char>(b);
        std::string utf8 = mime::ConvertCodePage(all, cp, 65001);
        std::string back = mime::ConvertCodePage(utf8, 65001, cp);
        // Bytes the page leaves undefined come back as "?"; all others exactly.
        ASSERT_EQ(back.size(), all.size()) << cp;
        for (int b = 0; b < 256; ++b)
            if (back[b] != all[b]) {
                EXPECT_EQ(back[b], mime::ConvertCodePage("?", 65001, cp)[0]) << cp << " " << b;
            }
    }
}

// The constructor throws platform::Exception with a fixed message for pages the converter rejects.
// These include UTF-16 and UTF-32, code page 52936 and an unknown number.
TEST(CodePageConverter, RefusesPagesThePlatformCannotConvert) {
    for (unsigned cp : {1200u, 12000u, 52936u, 57002u, 4242u}) {
        try {
            mime::CodePageConverter converter(cp);
            ADD_FAILURE() << cp << " accepted";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.Message(), "Codepage \"" + std::to_string(cp) + "\" not supported.");
        }
    }
}

// Converting the first kanji alone twice gives the same bytes, and a second full conversion gives
// the same bytes as the first. So no shift state carries over from one call to the next. Passing a
// null buffer of size 0 returns the size needed, and a buffer of exactly that size is filled with
// the same bytes that the string form returns.
TEST(CodePageConverter, EveryRunIsSelfContained) {
    // Two kanji and a half-width letter, converted in pieces and as a whole.
    const std::u16string text = u"\u65E5\u672Ca\u8A9E";
    const struct {
        unsigned cp;
        std::string first; // what the run u"\u65E5" must give on every call
    } cases[] = {
        {50220, Bytes({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42})},
        {50222, Bytes({0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42})},
        {50225, ""}, // checked below: a header of its own in every run
        {65000, "+ZeU-"},
    };
    for (const auto& c : cases) {
        mime::CodePageConverter converter(c.cp);
        const std::string whole = converter.Convert(text);
        const std::string a = converter.Convert(text.substr(0, 1));
        const std::string b = converter.Convert(text.substr(0, 1));
        EXPECT_EQ(a, b) << c.cp;
        EXPECT_EQ(converter.Convert(text), whole) << c.cp;
        if (!c.first.empty()) {
            EXPECT_EQ(a, c.first) << c.cp;
        }
        // The size query and the conversion agree, and a short buffer gets a prefix.
        EXPECT_EQ(converter.Convert(text, nullptr, 0), whole.size()) << c.cp;
        std::string buf(whole.size(), '\0');
        EXPECT_EQ(converter.Convert(text, buf.data(), buf.size()), whole.size());
        EXPECT_EQ(buf, whole);
    }
    // For code page 50225 each run starts with the same 4-byte header and ends with byte 0x0F. Two
    // identical runs give identical output because no state is shared between calls.
    mime::CodePageConverter korean(50225);
    const std::string header = Bytes({0x1B, 0x24, 0x29, 0x43});
    const std::string run1 = korean.Convert(u"\uD55C");
    const std::string run2 = korean.Convert(u"\uD55C");
    EXPECT_EQ(run1, run2);
    EXPECT_EQ(run1.substr(0, 4), header);
    EXPECT_EQ(run1.back(), '\x0F'); // back to ASCII at the end of the run
}

// Surrounding spaces, tabs and line breaks are trimmed and the name is stored in lower case. The
// table decides the target page. An empty or blank value selects the local page under that page's
// name. multiByte is set whenever the page is not in the single-byte list. Each case starts from a
// UTF-8 selection, so it checks that all three fields are overwritten.
TEST(CharSetAssignment, Rules) {
    LocalCodePage local(1251);
    const struct {
        const char* value;
        std::string charSet;
        unsigned cp;
        bool multiByte;
    } cases[] = {
        {" UTF-8 ", "utf-8", 65001, true},     {"UTF-8", "utf-8", 65001, true},
        {"Latin1", "latin1", 28591, false},    {"\tKOI8-R\r\n", "koi8-r", 20866, false},
        {"", "windows-1251", 1251, false},     {"   ", "windows-1251", 1251, false},
        {"ibm01146", "ibm01146", 1146, true}, // 1146 is not in the single-byte list
        {"shift_jis", "shift_jis", 932, true}, {"iso-2022-jp", "iso-2022-jp", 50220, true},
    };
    for (const auto& c : cases) {
        CharsetSelection s{"utf-8", 65001, true};
        mime::AssignCharSet(s, c.value);
        EXPECT_EQ(s.charSet, c.charSet) << c.value;
        EXPECT_EQ(s.targetCodePage, c.cp) << c.value;
        EXPECT_EQ(s.multiByte, c.multiByte) << c.value;
    }
}

// The error message quotes the value exactly as it was given, untrimmed. Before the exception
// reaches the caller, the selection has already been reset to the local page's name, page and
// multiByte flag, so the starting koi8-r selection is gone. ExceptionClassName must report the
// derived class name.
TEST(CharSetAssignment, UnknownNameFailsAndFallsBackToTheLocalCodePage) {
    const struct {
        unsigned local;
        const char* value;
        std::string message;
        std::string charSet;
        bool multiByte;
    } cases[] = {
        {1251, "klingon", "Charset \"klingon\" is not supported", "windows-1251", false},
        {1251, " Klingon\t", "Charset \" Klingon\t\" is not supported", "windows-1251", false},
        {1251, "UTF-16", "Charset \"UTF-16\" is not supported", "windows-1251", false},
        {65001, "hz-gb-2312", "Charset \"hz-gb-2312\" is not supported", "utf-8", true},
    };
    for (const auto& c : cases) {
        LocalCodePage local(c.local);
        CharsetSelection s{"koi8-r", 20866, false};
        try {
            mime::AssignCharSet(s, c.value);
            ADD_FAILURE() << c.value << " accepted";
        } catch (const mime::ECharsetError& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(platform::ExceptionClassName(e), "ECharsetError");
        }
        EXPECT_EQ(s.charSet, c.charSet);
        EXPECT_EQ(s.targetCodePage, c.local);
        EXPECT_EQ(s.multiByte, c.multiByte);
    }
}

// A new selection takes the local page's table name and page number. multiByte follows the
// single-byte list, so a UTF-8 local page comes out as multi-byte.
TEST(CharSetAssignment, NewClientIsOnTheLocalCodePage) {
    {
        LocalCodePage local(1251);
        CharsetSelection s = mime::InitialCharsetSelection();
        EXPECT_EQ(s.charSet, "windows-1251");
        EXPECT_EQ(s.targetCodePage, 1251u);
        EXPECT_FALSE(s.multiByte);
    }
    {
        // A UTF-8 locale must not let the encoders split its characters.
        LocalCodePage local(65001);
        CharsetSelection s = mime::InitialCharsetSelection();
        EXPECT_EQ(s.charSet, "utf-8");
        EXPECT_EQ(s.targetCodePage, 65001u);
        EXPECT_TRUE(s.multiByte);
    }
}

// Codeset names are matched without regard to case or dashes ("UTF-8", "utf8"). ASCII, empty and
// unknown codesets all map to 65001.
TEST(LocalCodePage, CodesetNames) {
    const struct {
        const char* codeset;
        unsigned cp;
    } cases[] = {
        {"UTF-8", 65001},
        {"utf8", 65001},
        {"ANSI_X3.4-1968", 65001},
        {"", 65001},
        {"ARMSCII-8", 65001},
        {"CP1251", 1251},
        {"KOI8-R", 20866},
        {"KOI8-U", 21866},
        {"ISO-8859-1", 28591},
        {"ISO-8859-5", 28595},
        {"ISO-8859-6", 28596},
        {"ISO-8859-8", 28598},
        {"ISO-8859-15", 28605},
        {"EUC-JP", 51932},
        {"EUC-KR", 51949},
        {"GB2312", 936},
        {"GBK", 936},
        {"GB18030", 54936},
        {"BIG5", 950},
        {"SHIFT_JIS", 932},
        {"TIS-620", 874},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::CodePageOfCodeset(c.codeset), c.cp) << c.codeset;
}

// The local page decides the OEM page: 1251 pairs with 866, and 1252 pairs with its own OEM page.
// Characters the OEM page lacks become '?'. Local pages without an OEM pair (65001, 932, 874,
// 1258, 20866) return the input unchanged.
TEST(AnsiToOem, FollowsTheWindowsPairs) {
    {
        LocalCodePage local(1251);
        // "Привет" and a guillemet that 866 lacks; the length never changes.
        const std::string ansi = Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x20, 0xAB, 0x41});
        EXPECT_EQ(platform::AnsiToOem(ansi),
                  Bytes({0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2, 0x20, '?', 0x41}));
    }
    {
        LocalCodePage local(1252);
        EXPECT_EQ(platform::AnsiToOem(Bytes({0xE9, 0x41})), Bytes({0x82, 0x41}));
    }
    // No OEM page of its own: the text stays as it is.
    for (unsigned cp : {65001u, 932u, 874u, 1258u, 20866u}) {
        LocalCodePage local(cp);
        const std::string text = Bytes({0xD0, 0x9F, 0x82, 0xA0, 0x41});
        EXPECT_EQ(platform::AnsiToOem(text), text) << cp;
    }
}

// Upper-casing follows the local page. A UTF-8 page decodes multi-byte characters and re-encodes
// their upper case, and stray bytes are copied unchanged. A double-byte page such as 932 leaves
// its double-byte characters alone and upper-cases only ASCII letters.
TEST(AnsiUpperCase, LocaleRulesOfTheLocalCodePage) {
    const struct {
        unsigned local;
        std::string in, out;
    } cases[] = {
        // "привет ё" in Windows-1251
        {1251, Bytes({0xEF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x20, 0xB8}),
         Bytes({0xCF, 0xD0, 0xC8, 0xC2, 0xC5, 0xD2, 0x20, 0xA8})},
        {1251, "user@domain", "USER@DOMAIN"},
        // "é" up, "ÿ" stays: its upper case is not in Latin-1; "ß" has no single upper case
        {28591, Bytes({0xE9, 0xFF, 0xDF}), Bytes({0xC9, 0xFF, 0xDF})},
        // "straße ёж" in UTF-8; a stray byte passes unchanged
        {65001, "stra" + Bytes({0xC3, 0x9F}) + "e " + Bytes({0xD1, 0x91, 0xD0, 0xB6, 0xFF}),
         "STRA" + Bytes({0xC3, 0x9F}) + "E " + Bytes({0xD0, 0x81, 0xD0, 0x96, 0xFF})},
        {932, "ab" + Bytes({0x82, 0xA0}), "AB" + Bytes({0x82, 0xA0})},
    };
    for (const auto& c : cases) {
        LocalCodePage local(c.local);
        EXPECT_EQ(platform::AnsiUpperCase(c.in), c.out) << c.local;
    }
}

} // namespace
