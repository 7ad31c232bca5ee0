/*
 * Maps MIME charset names to code pages and back through a fixed list of 78 rows, and steps over
 * characters of multi-byte code pages with tables of lead-byte ranges. CharsetTable puts a row for
 * the local code page and the no-charset marker in front of the fixed rows, numbering all of them
 * 0 to 79. Wherever a code page passes through Effective or is tested for 0, 0 stands for the
 * local code page. AssignCharSet ties the name lookup to the client's selection and resets that
 * selection on failure; ConvertCodePage goes through a per-thread UTF-16 buffer.
 */
#include "mime/charsets.h"

#include <algorithm>
#include <array>

namespace mime {
namespace {

// One listed charset: its code page, its lower-case space-separated names with the MIME name
// first, and the name shown to users.
struct Row {
    unsigned codePage;
    std::string_view names;
    std::string_view displayName;
};

// Rows 2 to 79. Aliases beyond the MIME name follow the IANA character-set registry.
constexpr Row kRows[] = {
    {65001, "utf-8", "Unicode (UTF-8)"},
    {1250, "windows-1250", "Central European (Windows)"},
    {1251, "windows-1251", "Cyrillic (Windows)"},
    {1252, "windows-1252", "Western European (Windows)"},
    {1253, "windows-1253", "Greek (Windows)"},
    {1254, "windows-1254", "Turkish (Windows)"},
    {1255, "windows-1255", "Hebrew (Windows)"},
    {1256, "windows-1256", "Arabic (Windows)"},
    {1257, "windows-1257", "Baltic (Windows)"},
    {1258, "windows-1258", "Vietnamese (Windows)"},
    {28591, "iso-8859-1 iso_8859-1:1987 iso-ir-100 iso_8859-1 latin1 l1 ibm819 cp819 csisolatin1",
     "Western European (ISO)"},
    {28592, "iso-8859-2 iso_8859-2:1987 iso-ir-101 iso_8859-2 latin2 l2 csisolatin2",
     "Central European (ISO)"},
    {28593, "iso-8859-3 iso_8859-3:1988 iso-ir-109 iso_8859-3 latin3 l3 csisolatin3",
     "Latin 3 (ISO)"},
    {28594, "iso-8859-4 iso_8859-4:1988 iso-ir-110 iso_8859-4 latin4 l4 csisolatin4",
     "Baltic (ISO)"},
    {28595, "iso-8859-5 iso_8859-5:1988 iso-ir-144 iso_8859-5 cyrillic csisolatincyrillic",
     "Cyrillic (ISO)"},
    {28596,
     "iso-8859-6 iso_8859-6:1987 iso-ir-127 iso_8859-6 ecma-114 asmo-708 arabic csisolatinarabic",
     "Arabic (ISO)"},
    {28597,
     "iso-8859-7 iso_8859-7:1987 iso-ir-126 iso_8859-7 elot_928 ecma-118 greek greek8 "
     "csisolatingreek",
     "Greek (ISO)"},
    {28598, "iso-8859-8 iso_8859-8:1988 iso-ir-138 iso_8859-8 hebrew csisolatinhebrew",
     "Hebrew (ISO-Visual)"},
    {38598, "iso-8859-8-i iso_8859-8-i csiso88598i", "Hebrew (ISO-Logical)"},
    {28599, "iso-8859-9 iso_8859-9:1989 iso-ir-148 iso_8859-9 latin5 l5 csisolatin5",
     "Turkish (ISO)"},
    {28603, "iso-8859-13", "Estonian (ISO)"},
    {28605, "iso-8859-15 iso_8859-15 latin-9", "Latin 9 (ISO)"},
    {50220, "iso-2022-jp", "Japanese (JIS)"},
    {50221, "csiso2022jp", "Japanese (JIS-Allow 1 byte Kana)"},
    {50222, "iso-2022-jp-2 csiso2022jp2", "Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
    {50225, "iso-2022-kr csiso2022kr", "Korean (ISO)"},
    {50229, "iso-2022-cn", "Chinese Traditional (ISO-2022)"},
    {50227, "x-cp50227", "Chinese Simplified (ISO-2022)"},
    {51932, "euc-jp extended_unix_code_packed_format_for_japanese cseucpkdfmtjapanese",
     "Japanese (EUC)"},
    {20936, "gb_2312-80 iso-ir-58 chinese csiso58gb231280", "Chinese Simplified (GB2312-80)"},
    {936, "gb2312 csgb2312 gbk cp936 ms936 windows-936", "Chinese Simplified (GB2312)"},
    {52936, "hz-gb-2312", "Chinese Simplified (HZ)"},
    {54936, "gb18030", "Chinese Simplified (GB18030)"},
    {51936, "euc-cn", "Chinese Simplified (EUC)"},
    {20866, "koi8-r cskoi8r", "Cyrillic (KOI8-R)"},
    {21866, "koi8-u", "Cyrillic (KOI8-U)"},
    {1200, "utf-16 utf-16le", "Unicode"},
    {1201, "utf-16be unicodefffe", "Unicode (Big-Endian)"},
    {65000, "utf-7 unicode-1-1-utf-7 csunicode11utf7", "Unicode (UTF-7)"},
    {932, "shift_jis ms_kanji csshiftjis", "Japanese (Shift-JIS)"},
    {950, "big5 csbig5 big-5 cp950", "Chinese Traditional (Big5)"},
    {949, "ks_c_5601-1987 iso-ir-149 ks_c_5601-1989 ksc_5601 korean csksc56011987", "Korean"},
    {51949, "euc-kr", "Korean (EUC)"},
    {874, "windows-874", "Thai (Windows)"},
    {37, "ibm037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-nl csibm037",
     "IBM EBCDIC (US-Canada)"},
    {437, "ibm437 cp437 437 cspc8codepage437", "OEM United States"},
    {500, "ibm500 cp500 ebcdic-cp-be ebcdic-cp-ch csibm500", "IBM EBCDIC (International)"},
    {850, "ibm850 cp850 850 cspc850multilingual", "Western European (DOS)"},
    {852, "ibm852 cp852 852 cspcp852", "Central European (DOS)"},
    {855, "ibm855 cp855 855 csibm855", "OEM Cyrillic"},
    {857, "ibm857 cp857 857 csibm857", "Turkish (DOS)"},
    {858, "ibm00858 ccsid00858 cp00858 pc-multilingual-850+euro csibm00858",
     "OEM Multilingual Latin I"},
    {860, "ibm860 cp860 860 csibm860", "Portuguese (DOS)"},
    {861, "ibm861 cp861 861 cp-is csibm861", "Icelandic (DOS)"},
    {862, "ibm862 cp862 862 cspc862latinhebrew", "Hebrew (DOS)"},
    {863, "ibm863 cp863 863 csibm863", "French Canadian (DOS)"},
    {864, "ibm864 cp864 csibm864", "Arabic (864)"},
    {865, "ibm865 cp865 865 csibm865", "Nordic (DOS)"},
    {866, "ibm866 cp866 866 csibm866", "Cyrillic (DOS)"},
    {869, "ibm869 cp869 869 cp-gr csibm869", "Greek, Modern (DOS)"},
    {870, "ibm870 cp870 ebcdic-cp-roece ebcdic-cp-yu csibm870",
     "IBM EBCDIC (Multilingual Latin-2)"},
    {1026, "ibm1026 cp1026 csibm1026", "IBM EBCDIC (Turkish Latin-5)"},
    {1047, "ibm1047 ibm-1047 csibm1047", "IBM Latin-1"},
    {1140, "ibm01140 ccsid01140 cp01140 ebcdic-us-37+euro csibm01140",
     "IBM EBCDIC (US-Canada-Euro)"},
    {1141, "ibm01141 ccsid01141 cp01141 ebcdic-de-273+euro csibm01141",
     "IBM EBCDIC (Germany-Euro)"},
    {1142, "ibm01142 ccsid01142 cp01142 ebcdic-dk-277+euro ebcdic-no-277+euro csibm01142",
     "IBM EBCDIC (Denmark-Norway-Euro)"},
    {1143, "ibm01143 ccsid01143 cp01143 ebcdic-fi-278+euro ebcdic-se-278+euro csibm01143",
     "IBM EBCDIC (Finland-Sweden-Euro)"},
    {1144, "ibm01144 ccsid01144 cp01144 ebcdic-it-280+euro csibm01144", "IBM EBCDIC (Italy-Euro)"},
    {1145, "ibm01145 ccsid01145 cp01145 ebcdic-es-284+euro csibm01145", "IBM EBCDIC (Spain-Euro)"},
    {1146, "ibm01146 ccsid01146 cp01146 ebcdic-gb-285+euro csibm01146", "IBM EBCDIC (UK-Euro)"},
    {1147, "ibm01147 ccsid01147 cp01147 ebcdic-fr-297+euro csibm01147", "IBM EBCDIC (France-Euro)"},
    {1148, "ibm01148 ccsid01148 cp01148 ebcdic-international-500+euro csibm01148",
     "IBM EBCDIC (International-Euro)"},
    {1149, "ibm01149 ccsid01149 cp01149 ebcdic-is-871+euro csibm01149",
     "IBM EBCDIC (Icelandic-Euro)"},
    {10000, "macintosh mac csmacintosh", "Western European (Mac)"},
    {12000, "utf-32 utf-32le", "Unicode (UTF-32)"},
    {12001, "utf-32be", "Unicode (UTF-32 Big-Endian)"},
    {20127,
     "us-ascii ascii us ansi_x3.4-1968 iso-ir-6 ansi_x3.4-1986 iso_646.irv:1991 iso646-us "
     "ibm367 cp367 csascii",
     "US-ASCII"},
    {20261, "t.61-8bit t.61 iso-ir-103 csiso103t618bit", "T.61"},
};
// Holding the count at 78 keeps CharsetTable's rows numbered 2 to 79 after its two leading rows,
// 80 in all, matching its reserve(80).
static_assert(std::size(kRows) == 78);

// Linear search; the first row with the code page wins, and an unlisted code page gives null.
const Row* RowFor(unsigned codePage) {
    for (const Row& r : kRows)
        if (r.codePage == codePage)
            return &r;
    return nullptr;
}

// Text up to the first space; with no space find gives npos and the whole text is kept, so "utf-8"
// stays "utf-8" and the 28591 row yields "iso-8859-1".
std::string_view PrimaryName(std::string_view names) {
    return names.substr(0, names.find(' '));
}

// The 90 single-byte code pages, sorted.
constexpr unsigned kSingleByte[] = {
    37,    437,   500,   708,   720,   737,   775,   850,   852,   855,   857,   858,   860,
    861,   862,   863,   864,   865,   866,   869,   874,   875,   1026,  1140,  1141,  1142,
    1143,  1144,  1145,  1147,  1149,  1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,
    1258,  10000, 10004, 10005, 10006, 10007, 10010, 10017, 10021, 10029, 10079, 10081, 10082,
    20105, 20106, 20107, 20108, 20127, 20269, 20273, 20277, 20278, 20280, 20284, 20285, 20290,
    20297, 20420, 20423, 20424, 20833, 20838, 20866, 20871, 20880, 20905, 20924, 21025, 21027,
    21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28605, 38598,
};
// IsSingleByteCodePage searches this list with binary_search, so it must stay sorted; the count is
// checked here.
static_assert(std::size(kSingleByte) == 90);

// An inclusive range of lead-byte values.
struct ByteRange {
    unsigned char lo, hi;
};
// Lead-byte ranges shared by up to two code pages.
struct LeadBytes {
    std::array<unsigned, 2> codePages; // 0 = unused slot
    std::array<ByteRange, 4> ranges;   // {0, 0} = unused slot
};

constexpr LeadBytes kLeadBytes[] = {
    {{932, 10001}, {{{0x81, 0x9F}, {0xE0, 0xFC}}}},
    {{936, 949}, {{{0x81, 0xFE}}}},
    {{950, 0}, {{{0x81, 0xFE}}}},
    {{1361, 0}, {{{0x84, 0xD3}, {0xD8, 0xDE}, {0xE0, 0xF9}}}},
    {{10002, 0}, {{{0x81, 0xFC}}}},
    {{10003, 51949}, {{{0xA1, 0xAC}, {0xB0, 0xC8}, {0xCA, 0xFD}}}},
    {{10008, 20936}, {{{0xA1, 0xA9}, {0xB0, 0xF7}}}},
    {{20000, 20004}, {{{0xA1, 0xFE}}}},
    {{20001, 0}, {{{0x81, 0x84}, {0x91, 0xD8}, {0xDF, 0xFC}}}},
    {{20002, 0}, {{{0x81, 0xAF}, {0xDD, 0xFE}}}},
    {{20003, 0}, {{{0x81, 0x84}, {0x87, 0x87}, {0x89, 0xE8}, {0xF9, 0xFB}}}},
    {{20005, 0}, {{{0x8D, 0xF5}, {0xF9, 0xFC}}}},
    {{20261, 0}, {{{0xC1, 0xCF}}}},
    {{20932, 0}, {{{0x8E, 0x8E}, {0xA1, 0xFE}}}},
};

// The != 0 test keeps an empty second slot from matching a query for code page 0.
const LeadBytes* LeadBytesFor(unsigned codePage) {
    for (const LeadBytes& l : kLeadBytes)
        if (l.codePages[0] == codePage || (l.codePages[1] != 0 && l.codePages[1] == codePage))
            return &l;
    return nullptr;
}

// Unused {0, 0} slots are skipped through hi == 0. For 932, 0x85 lies in 0x81..0x9F and counts as
// a lead byte; 0xA0 lies in neither range.
bool InRanges(const LeadBytes& l, unsigned char b) {
    for (const ByteRange& r : l.ranges)
        if (r.hi != 0 && b >= r.lo && b <= r.hi)
            return true;
    return false;
}

// Code page 0 becomes the platform's local code page; any other value is kept as it is.
unsigned Effective(unsigned codePage) {
    return codePage == 0 ? platform::LocalCodePage() : codePage;
}

// Core of NextChar over [p, end): a zero byte or the end is the terminator.
const unsigned char* Next(const unsigned char* p, const unsigned char* end, unsigned codePage) {
    // At the end or at a zero byte the position does not move, which is how callers detect the
    // terminator.
    if (p >= end || *p == 0)
        return p;
    unsigned cp = Effective(codePage);
    // UTF-8: the first byte is passed, then up to three more, stopping at a zero, an ASCII byte or
    // a possible lead byte (0xC2..0xF4). For C3 A9 followed by 'x', q stops at 'x' and the step is
    // two bytes; no step is longer than four.
    if (cp == 65001) {
        const unsigned char* q = p + 1;
        for (int i = 0; i < 3 && q < end; ++i, ++q)
            if (*q == 0 || *q < 0x80 || (*q >= 0xC2 && *q <= 0xF4))
                break;
        return q;
    }
    // A double-byte character needs a lead byte from the table and a non-zero second byte inside
    // the text; a lead byte at the end or before a zero counts as one byte.
    if (const LeadBytes* l = LeadBytesFor(cp))
        if (InRanges(*l, *p) && p + 1 < end && p[1] != 0)
            return p + 2;
    return p + 1;
}

// Exact comparison with each space-separated name, so the caller must pass lower case; "latin1"
// matches the 28591 row but "latin" matches nothing.
bool HasName(std::string_view names, std::string_view name) {
    while (!names.empty()) {
        std::size_t sp = names.find(' ');
        if (names.substr(0, sp) == name)
            return true;
        if (sp == std::string_view::npos)
            break;
        names.remove_prefix(sp + 1);
    }
    return false;
}

} // namespace

// The cast to unsigned char keeps bytes from 0x80 up, such as UTF-8 bytes, from being taken for
// controls and trimmed.
std::string_view TrimControls(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    return s;
}

// Only A to Z change, so bytes of multi-byte characters pass through as they are.
std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// When the local code page has no row, row 0 gets empty names and the display name "Local code
// page"; either way its code page is the local one.
std::vector<CharsetRow> CharsetTable() {
    std::vector<CharsetRow> table;
    table.reserve(80);
    unsigned local = platform::LocalCodePage();
    const Row* localRow = RowFor(local);
    table.push_back({0, local, localRow ? localRow->names : std::string_view(),
                     localRow ? localRow->displayName : std::string_view("Local code page")});
    table.push_back({1, kNoCharsetCodePage, {}, "No charset"});
    // Numbers the fixed rows 2 to 79 in list order.
    std::uint8_t n = 2;
    for (const Row& r : kRows)
        table.push_back({n++, r.codePage, r.names, r.displayName});
    return table;
}

// The first row holding the name decides: if the platform cannot convert that code page the result
// is false and no later row is tried. On false, codePage keeps its old value.
bool MimeNameToCodePage(std::string_view name, unsigned& codePage) {
    if (name.empty())
        return false;
    std::string lower = AsciiLower(name);
    // Row 0 holds the names of the local code page's own row, so searching rows 2..79 finds
    // the same code page.
    for (const Row& r : kRows) {
        if (!HasName(r.names, lower))
            continue;
        if (!platform::IsCodePageSupported(r.codePage))
            return false;
        codePage = r.codePage;
        return true;
    }
    return false;
}

// 708 has no row of its own and takes the name of the 28596 row; any other unlisted code page
// gives an empty name. On a system whose local code page is 1252, 0 gives "windows-1252".
std::string CodePageToMimeName(unsigned codePage) {
    if (codePage == 0)
        codePage = platform::LocalCodePage();
    if (codePage == 708)
        return "iso-8859-6";
    const Row* r = RowFor(codePage);
    return r ? std::string(PrimaryName(r->names)) : std::string();
}

// Code pages outside the list, including 65001 and the double-byte ones, count as multi-byte.
bool IsSingleByteCodePage(unsigned codePage) {
    return std::binary_search(std::begin(kSingleByte), std::end(kSingleByte), codePage);
}

// 57002 to 57011 form one inclusive range; each other special code page is listed by itself.
bool IsSpecialCodePage(unsigned codePage) {
    switch (codePage) {
    case 50220:
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case 51932:
    case 52936:
    case 54936:
        return true;
    default:
        return codePage >= 57002 && codePage <= 57011;
    }
}

// Finds how many bytes precede the terminator, up to four, and hands Next that bound, so no byte
// after the zero is read. For "ab" avail is 2.
const char* NextChar(const char* p, unsigned codePage) {
    auto* u = reinterpret_cast<const unsigned char*>(p);
    // No step looks further than four bytes; the terminator bounds the look-ahead.
    std::size_t avail = 0;
    while (avail < 4 && u[avail] != 0)
        ++avail;
    return reinterpret_cast<const char*>(Next(u, u + avail, codePage));
}

// A pos at or past the end comes back unchanged; otherwise the pointer result of Next is turned
// back into an index, bounded by the whole rest of the text.
std::size_t NextChar(std::string_view text, std::size_t pos, unsigned codePage) {
    if (pos >= text.size())
        return pos;
    auto* base = reinterpret_cast<const unsigned char*>(text.data());
    return static_cast<std::size_t>(Next(base + pos, base + text.size(), codePage) - base);
}

// The UTF-8 lead range is the same 0xC2..0xF4 that ends a UTF-8 step in Next; code pages without a
// lead-byte row always give false.
bool IsLeadByte(unsigned char b, unsigned codePage) {
    unsigned cp = Effective(codePage);
    if (cp == 65001)
        return b >= 0xC2 && b <= 0xF4;
    const LeadBytes* l = LeadBytesFor(cp);
    return l != nullptr && InRanges(*l, b);
}

// The two code pages are compared before 0 is resolved, so 0 against the local code page's own
// number still goes through UTF-16.
std::string ConvertCodePage(std::string_view text, unsigned fromCodePage, unsigned toCodePage) {
    if (text.empty() || fromCodePage == toCodePage)
        return std::string(text);
    // One UTF-16 buffer per thread: after the first call short texts need no allocation
    // beyond the result.
    thread_local std::u16string wide;
    platform::MultiByteToWide(Effective(fromCodePage), text, wide);
    std::string out;
    // Text that yields no UTF-16 units gives an empty result.
    if (!wide.empty())
        platform::WideToMultiByte(Effective(toCodePage), wide, out);
    // A buffer grown past 65536 units is released by swapping it with an empty one, so one long
    // text does not keep that memory for the life of the thread.
    if (wide.capacity() > 65536)
        std::u16string().swap(wide);
    return out;
}

// multiByte is set whenever the local code page is not in the single-byte list; the name is empty
// when it has no row.
CharsetSelection InitialCharsetSelection() {
    unsigned local = platform::LocalCodePage();
    return {CodePageToMimeName(local), local, !IsSingleByteCodePage(local)};
}

// The trimmed lower-case name is stored rather than the primary MIME name: " Latin1 " gives
// charSet "latin1", code page 28591 and multiByte false. An empty or all-blank value resets the
// selection without throwing; the error text quotes the value as passed, untrimmed.
void AssignCharSet(CharsetSelection& selection, std::string_view value) {
    std::string name = AsciiLower(TrimControls(value));
    unsigned codePage = 0;
    if (name.empty() || !MimeNameToCodePage(name, codePage)) {
        selection = InitialCharsetSelection();
        if (!name.empty())
            throw ECharsetError("Charset \"" + std::string(value) + "\" is not supported");
        return;
    }
    selection.charSet = std::move(name);
    selection.targetCodePage = codePage;
    selection.multiByte = !IsSingleByteCodePage(codePage);
}

} // namespace mime
