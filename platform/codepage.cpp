/*
 * Converts between byte strings in Windows-numbered code pages and UTF-16, and derives the local
 * code page, its OEM partner and case mapping from it. Each public call finds the page in the
 * sorted kCodePages table through SupportedIndex, which probes iconv once per row and caches the
 * verdict. It then dispatches on the row's Kind: UTF-8 is coded by hand, single-byte pages use
 * lazily built process-wide tables, and the rest go through iconv. Stateless iconv descriptors are
 * cached per thread and reset at the start of every run, while stateful pages get a fresh
 * descriptor each time.
 */
#include "platform/codepage.h"

#include "platform/exception.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <wctype.h>

namespace platform {
namespace {

// Chooses the conversion path in MultiByteToWide, WideToMultiByte and MapCase; Refused rows are
// still found by IndexOf but rejected by SupportedIndex.
enum class Kind : std::uint8_t {
    Utf8,       // converted here, without iconv
    SingleByte, // one byte per character: conversion through 256-entry tables built from iconv
    MultiByte,  // iconv, one shared descriptor per thread, reset before every run
    Stateful,   // iconv with a fresh descriptor per run (shift states, designator headers)
    Refused,    // known but not a byte string a message carries
};

// One row of kCodePages: the Windows number, the name handed to iconv_open, and the conversion
// path.
struct CodePageInfo {
    unsigned cp;
    const char* iconvName;
    Kind kind;
};

// Sorted by code page. Every row of the charset table that glibc can convert, plus the OEM
// partners of the ANSI pages and 708 (ASMO-708).
constexpr CodePageInfo kCodePages[] = {
    {37, "IBM037", Kind::SingleByte},         {437, "IBM437", Kind::SingleByte},
    {500, "IBM500", Kind::SingleByte},        {708, "ISO-8859-6", Kind::SingleByte},
    {737, "CP737", Kind::SingleByte},         {775, "CP775", Kind::SingleByte},
    {850, "IBM850", Kind::SingleByte},        {852, "IBM852", Kind::SingleByte},
    {855, "IBM855", Kind::SingleByte},        {857, "IBM857", Kind::SingleByte},
    {858, "IBM858", Kind::SingleByte},        {860, "IBM860", Kind::SingleByte},
    {861, "IBM861", Kind::SingleByte},        {862, "IBM862", Kind::SingleByte},
    {863, "IBM863", Kind::SingleByte},        {864, "IBM864", Kind::SingleByte},
    {865, "IBM865", Kind::SingleByte},        {866, "IBM866", Kind::SingleByte},
    {869, "IBM869", Kind::SingleByte},        {870, "IBM870", Kind::SingleByte},
    {874, "CP874", Kind::SingleByte},         {932, "CP932", Kind::MultiByte},
    {936, "CP936", Kind::MultiByte},          {949, "CP949", Kind::MultiByte},
    {950, "CP950", Kind::MultiByte},          {1026, "IBM1026", Kind::SingleByte},
    {1047, "IBM1047", Kind::SingleByte},      {1140, "IBM1140", Kind::SingleByte},
    {1141, "IBM1141", Kind::SingleByte},      {1142, "IBM1142", Kind::SingleByte},
    {1143, "IBM1143", Kind::SingleByte},      {1144, "IBM1144", Kind::SingleByte},
    {1145, "IBM1145", Kind::SingleByte},      {1146, "IBM1146", Kind::SingleByte},
    {1147, "IBM1147", Kind::SingleByte},      {1148, "IBM1148", Kind::SingleByte},
    {1149, "IBM1149", Kind::SingleByte},      {1200, "UTF-16LE", Kind::Refused},
    {1201, "UTF-16BE", Kind::Refused},        {1250, "CP1250", Kind::SingleByte},
    {1251, "CP1251", Kind::SingleByte},       {1252, "CP1252", Kind::SingleByte},
    {1253, "CP1253", Kind::SingleByte},       {1254, "CP1254", Kind::SingleByte},
    {1255, "CP1255", Kind::SingleByte},       {1256, "CP1256", Kind::SingleByte},
    {1257, "CP1257", Kind::SingleByte},       {1258, "CP1258", Kind::SingleByte},
    {10000, "MACINTOSH", Kind::SingleByte},   {12000, "UTF-32LE", Kind::Refused},
    {12001, "UTF-32BE", Kind::Refused},       {20127, "ANSI_X3.4-1968", Kind::SingleByte},
    {20261, "T.61-8BIT", Kind::MultiByte},    {20866, "KOI8-R", Kind::SingleByte},
    {20936, "GB2312", Kind::MultiByte},       {21866, "KOI8-U", Kind::SingleByte},
    {28591, "ISO-8859-1", Kind::SingleByte},  {28592, "ISO-8859-2", Kind::SingleByte},
    {28593, "ISO-8859-3", Kind::SingleByte},  {28594, "ISO-8859-4", Kind::SingleByte},
    {28595, "ISO-8859-5", Kind::SingleByte},  {28596, "ISO-8859-6", Kind::SingleByte},
    {28597, "ISO-8859-7", Kind::SingleByte},  {28598, "ISO-8859-8", Kind::SingleByte},
    {28599, "ISO-8859-9", Kind::SingleByte},  {28603, "ISO-8859-13", Kind::SingleByte},
    {28605, "ISO-8859-15", Kind::SingleByte}, {38598, "ISO-8859-8", Kind::SingleByte},
    {50220, "ISO-2022-JP", Kind::Stateful},   {50221, "ISO-2022-JP", Kind::Stateful},
    {50222, "ISO-2022-JP-2", Kind::Stateful}, {50225, "ISO-2022-KR", Kind::Stateful},
    {50227, "ISO-2022-CN", Kind::Stateful},   {50229, "ISO-2022-CN", Kind::Stateful},
    {51932, "EUC-JP", Kind::MultiByte},       {51936, "EUC-CN", Kind::MultiByte},
    {51949, "EUC-KR", Kind::MultiByte},       {54936, "GB18030", Kind::MultiByte},
    {65000, "UTF-7", Kind::Stateful},         {65001, "UTF-8", Kind::Utf8},
};
constexpr std::size_t kCodePageCount = std::size(kCodePages);

// The UTF-16 side of every descriptor is in native byte order, so char16_t buffers can be handed
// to iconv as they are.
constexpr const char* kWideName =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr char16_t kReplacement = 0xFFFD;
// The value iconv_open returns on failure; every descriptor is compared with it before use.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Binary search that depends on kCodePages staying sorted by cp; returns the row index, or -1 when
// the number is absent (720, for example, gives -1).
int IndexOf(unsigned cp) {
    auto it = std::lower_bound(std::begin(kCodePages), std::end(kCodePages), cp,
                               [](const CodePageInfo& info, unsigned v) { return info.cp < v; });
    if (it == std::end(kCodePages) || it->cp != cp)
        return -1;
    return static_cast<int>(it - std::begin(kCodePages));
}

// ---- support test -----------------------------------------------------------------------

// 0 = not yet probed, 1 = iconv converts both ways, 2 = it does not.
std::array<std::atomic<std::uint8_t>, kCodePageCount> g_probed{};

// True only when iconv opens descriptors in both directions between the page and native UTF-16;
// both are closed again at once.
bool Probe(const char* name) {
    iconv_t a = iconv_open(name, kWideName);
    iconv_t b = iconv_open(kWideName, name);
    bool ok = a != kNoIconv && b != kNoIconv;
    if (a != kNoIconv)
        iconv_close(a);
    if (b != kNoIconv)
        iconv_close(b);
    return ok;
}

// Index of a code page that can be converted, or -1.
int SupportedIndex(unsigned cp) {
    int i = IndexOf(cp);
    if (i < 0 || kCodePages[i].kind == Kind::Refused)
        return -1;
    // UTF-8 never touches iconv, so it needs no probe.
    if (kCodePages[i].kind == Kind::Utf8)
        return i;
    std::uint8_t state = g_probed[i].load(std::memory_order_acquire);
    // A first caller probes and stores the verdict; concurrent first callers may each probe, and
    // the last store stays.
    if (state == 0) {
        state = Probe(kCodePages[i].iconvName) ? 1 : 2;
        g_probed[i].store(state, std::memory_order_release);
    }
    return state == 1 ? i : -1;
}

// ---- iconv descriptors --------------------------------------------------------------------

// Descriptors of stateless pages are kept per thread; they are reset before every run.
class IconvCache {
public:
    // Closes every cached descriptor when the owning thread exits.
    ~IconvCache() {
        for (auto& e : entries_)
            iconv_close(e.cd);
    }
    // Linear search by row and direction; a failed open is not cached, so it is retried on the
    // next call.
    iconv_t Get(int index, bool toWide) {
        for (auto& e : entries_)
            if (e.index == index && e.toWide == toWide)
                return e.cd;
        iconv_t cd = Open(index, toWide);
        if (cd != kNoIconv)
            entries_.push_back({index, toWide, cd});
        return cd;
    }
    // Uncached open; toWide means page to UTF-16. The caller owns the result.
    static iconv_t Open(int index, bool toWide) {
        const char* name = kCodePages[index].iconvName;
        return toWide ? iconv_open(kWideName, name) : iconv_open(name, kWideName);
    }

private:
    struct Entry {
        int index;
        bool toWide;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

// One cache per thread, so a shared descriptor is never used by two threads at once.
thread_local IconvCache t_iconv;

// A descriptor for one run: shared and reset, or fresh for stateful pages.
class RunDescriptor {
public:
    // Stateful pages get their own descriptor, closed by the destructor; the others borrow the
    // thread's cached one and reset it to the initial state so nothing carries over from the
    // previous run.
    RunDescriptor(int index, bool toWide) {
        if (kCodePages[index].kind == Kind::Stateful) {
            cd_ = IconvCache::Open(index, toWide);
            owned_ = true;
        } else {
            cd_ = t_iconv.Get(index, toWide);
            if (cd_ != kNoIconv)
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ~RunDescriptor() {
        if (owned_ && cd_ != kNoIconv)
            iconv_close(cd_);
    }
    RunDescriptor(const RunDescriptor&) = delete;
    RunDescriptor& operator=(const RunDescriptor&) = delete;
    iconv_t Get() const { return cd_; }

private:
    iconv_t cd_ = kNoIconv;
    bool owned_ = false;
};

// Each invalid byte becomes one U+FFFD and conversion resumes at the next byte; an incomplete tail
// or any other failure becomes a single U+FFFD and ends the input. A descriptor that cannot be
// opened leaves out empty.
void IconvToWide(int index, std::string_view in, std::u16string& out) {
    out.clear();
    RunDescriptor rd(index, true);
    iconv_t cd = rd.Get();
    if (cd == kNoIconv)
        return;
    // First guess of one unit per input byte plus slack; produced counts units, so resizing keeps
    // what is already written.
    out.resize(in.size() + 8);
    std::size_t produced = 0; // in UTF-16 units
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    bool flushing = false;
    for (;;) {
        char* dst = reinterpret_cast<char*>(out.data() + produced);
        // iconv counts bytes, two per UTF-16 unit.
        std::size_t room = (out.size() - produced) * 2;
        std::size_t before = room;
        // Once the input is consumed, a call with null input flushes any pending shift state or
        // buffered character.
        std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &room)
                                 : iconv(cd, &src, &srcLeft, &dst, &room);
        produced += (before - room) / 2;
        // Success on the input pass switches to flushing; success on the flush pass ends the loop.
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing)
                break;
            flushing = true;
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 8);
        } else if (errno == EILSEQ && !flushing) {
            // Makes room for the replacement unit itself before writing it.
            if (produced == out.size())
                out.resize(out.size() * 2 + 8);
            out[produced++] = kReplacement;
            // iconv leaves src on the offending byte; exactly that one byte is skipped.
            ++src;
            --srcLeft;
        } else { // incomplete sequence at the end, or an unexpected failure
            if (produced == out.size())
                out.resize(out.size() + 1);
            out[produced++] = kReplacement;
            // Drops the rest of the input and goes straight to the flush.
            srcLeft = 0;
            flushing = true;
        }
    }
    out.resize(produced);
}

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Unconvertible or malformed characters are skipped and replaced by a UTF-16 '?' sent through the
// same descriptor, so stateful pages encode it in their current state. The last loop writes the
// sequence that returns to the initial state.
void IconvFromWide(int index, std::u16string_view in, std::string& out) {
    out.clear();
    RunDescriptor rd(index, false);
    iconv_t cd = rd.Get();
    if (cd == kNoIconv)
        return;
    // Three bytes per unit plus slack as a first guess; out then grows by doubling.
    out.resize(in.size() * 3 + 16);
    std::size_t produced = 0;
    auto room = [&] { return out.size() - produced; };
    auto call = [&](char** src, std::size_t* srcLeft) {
        char* dst = out.data() + produced;
        std::size_t left = room();
        std::size_t r = iconv(cd, src, srcLeft, &dst, &left);
        // produced is recomputed from the advanced dst, so partial output written before E2BIG is
        // kept.
        produced = static_cast<std::size_t>(dst - out.data());
        return r;
    };
    static const char16_t kQuestion = u'?';
    char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
    std::size_t srcLeft = in.size() * 2;
    for (;;) {
        if (call(&src, &srcLeft) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // Not representable, or not valid UTF-16: skip one character, write the substitute.
        const char16_t* unit = reinterpret_cast<const char16_t*>(src);
        std::size_t skip = 2;
        // A valid surrogate pair is one character, so both units (4 bytes) are skipped; a lone
        // surrogate skips 2.
        if (srcLeft >= 4 && IsHighSurrogate(unit[0]) && IsLowSurrogate(unit[1]))
            skip = 4;
        // Never steps past the remaining input.
        skip = std::min(skip, srcLeft);
        src += skip;
        srcLeft -= skip;
        for (;;) {
            char* q = reinterpret_cast<char*>(const_cast<char16_t*>(&kQuestion));
            std::size_t qLeft = 2;
            // Stops on success or on any error other than full output, so a page that cannot
            // encode '?' gets nothing written for the character.
            if (call(&q, &qLeft) != static_cast<std::size_t>(-1) || errno != E2BIG)
                break;
            out.resize(out.size() * 2 + 16);
        }
    }
    for (;;) { // back to the initial shift state
        char* dst = out.data() + produced;
        std::size_t left = room();
        std::size_t r = iconv(cd, nullptr, nullptr, &dst, &left);
        produced = static_cast<std::size_t>(dst - out.data());
        if (r != static_cast<std::size_t>(-1) || errno != E2BIG)
            break;
        out.resize(out.size() * 2 + 16);
    }
    out.resize(produced);
}

// ---- single-byte tables -------------------------------------------------------------------

struct SingleByteTables {
    // Page byte to UTF-16 unit; unconvertible bytes hold U+FFFD. fromWide is indexed directly by a
    // char16_t, hence 0x10000 entries.
    std::array<char16_t, 256> toWide{};
    // Byte + 1 for every BMP character the page holds; 0 = not representable.
    std::unique_ptr<std::uint16_t[]> fromWide{new std::uint16_t[0x10000]()};
};

// One table set per row, published once and never freed; readers take the acquire load without the
// lock.
std::array<std::atomic<const SingleByteTables*>, kCodePageCount> g_tables{};
std::mutex g_tablesMutex;

// Double-checked lazy build: the fast path is a lock-free acquire load, the mutex serialises
// builders, and the second load under the lock keeps a table from being built twice.
const SingleByteTables& TablesFor(int index) {
    if (auto* t = g_tables[index].load(std::memory_order_acquire))
        return *t;
    std::lock_guard lock(g_tablesMutex);
    if (auto* t = g_tables[index].load(std::memory_order_relaxed))
        return *t;
    auto* t = new SingleByteTables; // lives for the whole process
    iconv_t cd = IconvCache::Open(index, true);
    // Every byte is decoded alone after a reset, so no state carries from one byte to the next.
    for (unsigned b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        char* src = &byte;
        std::size_t srcLeft = 1;
        char16_t unit[4] = {};
        char* dst = reinterpret_cast<char*>(unit);
        std::size_t room = sizeof unit;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // A byte counts only when it converts and flushes to exactly one UTF-16 unit, that is,
        // room shrank by exactly 2; no output, two units or an error gives U+FFFD.
        bool ok = iconv(cd, &src, &srcLeft, &dst, &room) != static_cast<std::size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &dst, &room) != static_cast<std::size_t>(-1) &&
                  room == sizeof unit - 2;
        t->toWide[b] = ok ? unit[0] : kReplacement;
    }
    if (cd != kNoIconv)
        iconv_close(cd);
    // Lowest byte wins when two bytes decode to the same character.
    for (int b = 255; b >= 0; --b)
        if (t->toWide[b] != kReplacement)
            t->fromWide[t->toWide[b]] = static_cast<std::uint16_t>(b + 1);
    // The release store publishes the filled tables to the acquire load on the fast path.
    g_tables[index].store(t, std::memory_order_release);
    return *t;
}

// ---- UTF-8 --------------------------------------------------------------------------------

// Invalid sequences become one U+FFFD per maximal ill-formed subpart.
void Utf8ToWide(std::string_view in, std::u16string& out) {
    // Never more units than bytes: 1 byte gives 1 unit and 4 bytes give 2, so in.size() is enough.
    out.resize(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0, o = 0;
    char16_t* d = out.data();
    while (i < n) {
        unsigned b = s[i];
        if (b < 0x80) {
            d[o++] = static_cast<char16_t>(b);
            ++i;
            continue;
        }
        // lo and hi bound only the first continuation byte, which keeps out overlong forms,
        // surrogates and values above U+10FFFF; e.g. E0 80 fails because 80 < A0. They are reset
        // to 80..BF after it.
        unsigned need, lo = 0x80, hi = 0xBF;
        std::uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            // C0, C1, F5..FF and stray continuation bytes each become one U+FFFD.
            d[o++] = kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (unsigned k = 0; k < need; ++k, ++j) {
            if (j >= n || s[j] < lo || s[j] > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        // On failure i stops at the offending byte, which is read again as a new lead; e.g. E2 82
        // 41 gives U+FFFD then 'A'.
        i = j;
        if (!ok) {
            d[o++] = kReplacement;
        } else if (cp < 0x10000) {
            d[o++] = static_cast<char16_t>(cp);
        } else {
            // Supplementary code points split into a surrogate pair; e.g. U+1F600 becomes D83D
            // DE00.
            cp -= 0x10000;
            d[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            d[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    out.resize(o);
}

// Unpaired surrogates become U+FFFD.
void WideToUtf8(std::u16string_view in, std::string& out) {
    // Three bytes per unit is the most needed: a surrogate pair gives four bytes, two per unit.
    out.resize(in.size() * 3);
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    std::size_t o = 0;
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u = in[i];
        if (u < 0x80) {
            d[o++] = static_cast<unsigned char>(u);
            continue;
        }
        if (u < 0x800) {
            d[o++] = static_cast<unsigned char>(0xC0 | (u >> 6));
            d[o++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            continue;
        }
        // Only a high surrogate directly followed by a low one forms a four-byte sequence.
        if (IsHighSurrogate(static_cast<char16_t>(u)) && i + 1 < n && IsLowSurrogate(in[i + 1])) {
            std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
            d[o++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            d[o++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            d[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            d[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            continue;
        }
        // Any other surrogate is unpaired and is written as the three bytes of U+FFFD.
        if (u >= 0xD800 && u <= 0xDFFF)
            u = kReplacement;
        d[o++] = static_cast<unsigned char>(0xE0 | (u >> 12));
        d[o++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        d[o++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    out.resize(o);
}

// ---- local code page ----------------------------------------------------------------------

std::atomic<unsigned> g_localCodePage{0};

// Keeps only ASCII letters (upper-cased) and digits, so "utf-8", "UTF8" and "Utf_8" all become
// UTF8.
std::string NormalizeCodeset(std::string_view name) {
    std::string n;
    for (char c : name) {
        if (c >= 'a' && c <= 'z')
            n += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            n += c;
    }
    return n;
}

} // namespace

// Aliases are checked first, then the normalised iconv names in table order; a match that iconv
// cannot convert falls back to 65001. ISO88596 is aliased because 708 shares its iconv name and
// comes first in the table. ANSIX341968 is excluded, so an ASCII locale counts as UTF-8 rather
// than 20127. E.g. "ISO-8859-5" becomes ISO88595 and gives 28595.
unsigned CodePageOfCodeset(std::string_view codeset) {
    // Codeset names of glibc locales whose page is not simply found by its iconv name.
    static constexpr std::pair<const char*, unsigned> kAliases[] = {
        {"UTF8", 65001},      {"GB2312", 936},     {"GBK", 936},      {"BIG5", 950},
        {"BIG5HKSCS", 950},   {"SJIS", 932},       {"SHIFTJIS", 932}, {"TIS620", 874},
        {"ISO88596", 28596},  {"ISO88598", 28598}, {"EUCJP", 51932},  {"EUCKR", 51949},
        {"ISO2022JP", 50220},
    };
    std::string n = NormalizeCodeset(codeset);
    for (auto& [alias, cp] : kAliases)
        if (n == alias)
            return cp;
    for (const auto& info : kCodePages)
        if (info.kind != Kind::Refused && NormalizeCodeset(info.iconvName) == n &&
            n != "ANSIX341968")
            return SupportedIndex(info.cp) >= 0 ? info.cp : 65001;
    return 65001; // C, POSIX and codesets without a Windows page
}

namespace {

unsigned DetectLocalCodePage() {
    // Reads the environment's LC_CTYPE codeset through a private locale object, leaving the
    // process locale as it is; if the object cannot be built, the result is UTF-8.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return 65001;
    // The codeset string belongs to loc, so it is used before freelocale.
    unsigned cp = CodePageOfCodeset(nl_langinfo_l(CODESET, loc));
    freelocale(loc);
    return cp;
}

// Case mapping of the Unicode tables, independent of the process locale.
locale_t CaseLocale() {
    // Built once, as a function-local static; it stays null when C.UTF-8 is not available, and the
    // callers then map ASCII letters only.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

char32_t UpperOf(char32_t c) {
    locale_t loc = CaseLocale();
    if (loc == static_cast<locale_t>(nullptr))
        return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

char32_t LowerOf(char32_t c) {
    locale_t loc = CaseLocale();
    if (loc == static_cast<locale_t>(nullptr))
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

} // namespace

unsigned LocalCodePage() {
    // 0 marks "not yet detected".
    unsigned cp = g_localCodePage.load(std::memory_order_acquire);
    if (cp != 0)
        return cp;
    cp = DetectLocalCodePage();
    unsigned expected = 0;
    // When several threads detect at once, the first stored value wins and the others return it,
    // so all callers agree on one page.
    if (!g_localCodePage.compare_exchange_strong(expected, cp, std::memory_order_acq_rel))
        return expected;
    return cp;
}

void SetLocalCodePageForTesting(unsigned cp) {
    g_localCodePage.store(cp, std::memory_order_release);
}

bool IsCodePageSupported(unsigned cp) {
    return SupportedIndex(cp) >= 0;
}

// Also finds Refused and unprobed rows; it does not check support.
const char* IconvName(unsigned cp) {
    int i = IndexOf(cp);
    return i < 0 ? nullptr : kCodePages[i].iconvName;
}

void MultiByteToWide(unsigned cp, std::string_view in, std::u16string& out) {
    int i = SupportedIndex(cp);
    // Empty input and unsupported pages both give an empty result.
    if (i < 0 || in.empty()) {
        out.clear();
        return;
    }
    switch (kCodePages[i].kind) {
    case Kind::Utf8:
        Utf8ToWide(in, out);
        return;
    case Kind::SingleByte: {
        // Exactly one unit per byte, U+FFFD for unmapped bytes.
        const auto& table = TablesFor(i).toWide;
        out.resize(in.size());
        char16_t* d = out.data();
        for (unsigned char b : in)
            *d++ = table[b];
        return;
    }
    default:
        IconvToWide(i, in, out);
        return;
    }
}

void WideToMultiByte(unsigned cp, std::u16string_view in, std::string& out) {
    int i = SupportedIndex(cp);
    if (i < 0 || in.empty()) {
        out.clear();
        return;
    }
    switch (kCodePages[i].kind) {
    case Kind::Utf8:
        WideToUtf8(in, out);
        return;
    case Kind::SingleByte: {
        const std::uint16_t* table = TablesFor(i).fromWide.get();
        // The page's '?' plus 1, or 0 when the page has no '?', in which case unrepresentable
        // characters are dropped.
        const std::uint16_t q = table[u'?'];
        out.resize(in.size());
        std::size_t o = 0;
        for (std::size_t k = 0; k < in.size(); ++k) {
            char16_t u = in[k];
            if (IsHighSurrogate(u) && k + 1 < in.size() && IsLowSurrogate(in[k + 1]))
                ++k; // one character outside the BMP, one substitute
            std::uint16_t v = table[u];
            // Surrogates never map directly: after a pair u still holds its high half, so a pair
            // and a lone surrogate both get the substitute.
            if (v == 0 || IsHighSurrogate(u) || IsLowSurrogate(u))
                v = q;
            if (v != 0)
                out[o++] = static_cast<char>(v - 1);
        }
        out.resize(o);
        return;
    }
    default:
        IconvFromWide(i, in, out);
        return;
    }
}

std::u16string MultiByteToWide(unsigned cp, std::string_view in) {
    std::u16string out;
    MultiByteToWide(cp, in, out);
    return out;
}

std::string WideToMultiByte(unsigned cp, std::u16string_view in) {
    std::string out;
    WideToMultiByte(cp, in, out);
    return out;
}

// Checks support once, so Convert can assume a convertible page.
WideConverter::WideConverter(unsigned cp) : cp_(cp) {
    if (!IsCodePageSupported(cp))
        throw Exception("Codepage \"" + std::to_string(cp) + "\" not supported.");
}

// Converts the whole run into buffer_ on every call, then copies at most outSize bytes; a short
// out gets the leading bytes only, and the return value is the count copied.
std::size_t WideConverter::Convert(std::u16string_view in, char* out, std::size_t outSize) {
    WideToMultiByte(cp_, in, buffer_);
    if (out == nullptr)
        return buffer_.size();
    std::size_t n = std::min(outSize, buffer_.size());
    std::memcpy(out, buffer_.data(), n);
    return n;
}

std::string WideConverter::Convert(std::u16string_view in) {
    return WideToMultiByte(cp_, in);
}

// Listed ANSI pages map to their partners, pages that serve as their own partner return
// themselves, and anything else returns 0. 720 is not in kCodePages, so for 1256 AnsiToOem finds
// it unsupported and leaves text unchanged.
unsigned OemCodePageFor(unsigned ansiCp) {
    switch (ansiCp) {
    case 1250:
        return 852;
    case 1251:
        return 866;
    case 1252:
        return 850;
    case 1253:
        return 737;
    case 1254:
        return 857;
    case 1255:
        return 862;
    case 1256:
        return 720;
    case 1257:
        return 775;
    case 874:
    case 932:
    case 936:
    case 949:
    case 950:
    case 1258:
        return ansiCp;
    default:
        return 0;
    }
}

std::string AnsiToOem(std::string_view in) {
    unsigned ansi = LocalCodePage();
    unsigned oem = OemCodePageFor(ansi);
    // E.g. with local page 1251, text is decoded as 1251 and re-encoded as 866.
    if (oem == 0 || oem == ansi || !IsCodePageSupported(oem) || !IsCodePageSupported(ansi))
        return std::string(in);
    std::u16string wide = MultiByteToWide(ansi, in);
    return WideToMultiByte(oem, wide);
}

namespace {

// Maps every character of local code page text through `caseOf`; a character whose image the
// code page cannot represent stays as it is.
std::string MapCase(std::string_view in, char32_t (*caseOf)(char32_t)) {
    unsigned cp = LocalCodePage();
    int i = SupportedIndex(cp);
    if (i < 0)
        return std::string(in);
    std::string out(in);
    // Single-byte pages map each byte through its table and back; the new byte replaces the old
    // one only when the character changed and the page holds its image.
    if (kCodePages[i].kind == Kind::SingleByte) {
        const auto& t = TablesFor(i);
        for (char& c : out) {
            char16_t w = t.toWide[static_cast<unsigned char>(c)];
            char32_t mapped = caseOf(w);
            // mapped < 0x10000 keeps the index inside the 65536-entry fromWide.
            if (mapped != w && mapped < 0x10000 && t.fromWide[mapped] != 0)
                c = static_cast<char>(t.fromWide[mapped] - 1);
        }
        return out;
    }
    // UTF-8 goes character by character, so that bytes which are not UTF-8 pass through
    // untouched; other multi-byte pages go through UTF-16 as a whole.
    std::u16string wide;
    std::string piece;
    out.clear();
    std::size_t pos = 0;
    if (kCodePages[i].kind == Kind::Utf8) {
        while (pos < in.size()) {
            // Lead bytes C2..F4 claim 2, 3 or 4 bytes and any other byte stands alone, clipped at
            // the end of the input.
            std::size_t len = 1;
            auto b = static_cast<unsigned char>(in[pos]);
            if (b >= 0xC2 && b <= 0xF4)
                len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            len = std::min(len, in.size() - pos);
            std::string_view ch = in.substr(pos, len);
            Utf8ToWide(ch, wide);
            // An encoded U+FFFD also fails both tests and is copied byte by byte, coming out
            // unchanged; e.g. E2 41 keeps E2 and then handles 'A' on its own.
            bool single = wide.size() == 1 && wide[0] != kReplacement;
            bool pair = wide.size() == 2 && IsHighSurrogate(wide[0]);
            if (!single && !pair) {
                out += in[pos]; // not one valid character: leave the byte alone
                ++pos;
                continue;
            }
            char32_t c =
                single ? wide[0] : 0x10000 + ((wide[0] - 0xD800u) << 10) + (wide[1] - 0xDC00u);
            char32_t mapped = caseOf(c);
            // Images that would leave the BMP or land on a surrogate keep the original bytes.
            if (mapped == c || mapped > 0xFFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) {
                out.append(ch);
            } else {
                wide.assign(1, static_cast<char16_t>(mapped));
                WideToUtf8(wide, piece);
                out += piece;
            }
            pos += len;
        }
        return out;
    }
    // Other multi-byte pages are decoded whole, each BMP unit is mapped, and the result is
    // re-encoded; invalid input bytes come back as the encoding of U+FFFD, not as the original
    // bytes.
    MultiByteToWide(cp, in, wide);
    for (char16_t& u : wide) {
        if (IsHighSurrogate(u) || IsLowSurrogate(u))
            continue;
        char32_t mapped = caseOf(u);
        if (mapped <= 0xFFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF))
            u = static_cast<char16_t>(mapped);
    }
    return WideToMultiByte(cp, wide);
}

} // namespace

std::string AnsiUpperCase(std::string_view in) {
    return MapCase(in, UpperOf);
}

std::string AnsiLowerCase(std::string_view in) {
    return MapCase(in, LowerOf);
}

} // namespace platform
