// Header composition: the header-line list and its adders, the header block of a message, and
// the Date and Message-ID values.
#include "smtp/headers.h"

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "net/wsocket.h"
#include "platform/codepage.h"
#include "platform/systime.h"
#include "sasl/random.h"
#include "smtp/client_core.h"
#include "smtp/line_breaks.h"
#include "smtp/mail_address.h"

#include <cstdio>
#include <ctime>

namespace smtp {

namespace {

using mime::Trimmed;

// A function-local static holds the hooks for time, random numbers and host name. Any hook left
// empty falls back to the system source.
TMessageSources& Sources() {
    static TMessageSources sources;
    return sources;
}

// Trims a header property and writes the trimmed text back.
const std::string& TrimInPlace(std::string& s) {
    // The trimmed value is written back into the header fields, so later checks in
    // BuildHeaderLines, such as the Sender fallback to From, see trimmed text.
    s = Trimmed(s);
    return s;
}

// Backslashes and double quotes are escaped, so Ann "A" becomes "Ann \"A\"".
std::string Quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

struct CivilTime {
    int year, month, day, hour, minute, second, millisecond, weekday;
};

// Negative times are floored, so -1 ms gives second -1 and millisecond 999. The fields are in UTC.
CivilTime Breakdown(std::int64_t unixMs) {
    std::int64_t secs = unixMs / 1000;
    std::int64_t ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,           tm.tm_hour,
            tm.tm_min,         tm.tm_sec,     static_cast<int>(ms), tm.tm_wday};
}

// The bias counts minutes west of UTC. For a zone at UTC+2 the bias is -120, so 7200000 ms are
// added before the breakdown.
CivilTime LocalBreakdown(const TMessageTime& t) {
    return Breakdown(t.unixMs - static_cast<std::int64_t>(t.biasMinutes) * 60000);
}

} // namespace

void SetMessageSourcesForTesting(TMessageSources sources) {
    Sources() = std::move(sources);
}

// File time counts 100 ns units, so dividing the difference from the Unix epoch by 10000 gives
// milliseconds. tm_gmtoff is seconds east, so +7200 gives a bias of -120.
TMessageTime MessageTimeNow() {
    if (Sources().now)
        return Sources().now();
    TMessageTime t;
    t.unixMs = static_cast<std::int64_t>(
        (platform::SystemTimeAsFileTime() - platform::kFileTimeUnixEpoch) / 10000);
    const std::time_t secs = static_cast<std::time_t>(t.unixMs / 1000);
    std::tm local{};
    // A zone that cannot be read counts as UTC.
    if (localtime_r(&secs, &local))
        t.biasMinutes = static_cast<int>(-local.tm_gmtoff / 60);
    return t;
}

// A bias of zero or below gives '+': -120 gives "+0200", 300 gives "-0500" and 0 gives "+0000".
std::string ZoneSuffix(int biasMinutes) {
    const int a = biasMinutes < 0 ? -biasMinutes : biasMinutes;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%.2d%.2d", biasMinutes <= 0 ? '+' : '-', a / 60, a % 60);
    return buf;
}

// The result is weekday, day without padding, month name, four-digit year, hh:mm:ss and then the
// zone suffix, all in the sender's local time.
std::string FormatRfcDate(const TMessageTime& t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const CivilTime c = LocalBreakdown(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d ", kDays[c.weekday], c.day,
                  kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
    return buf + ZoneSuffix(t.biasMinutes);
}

// Ten digits in the form MMDDYYhhmm, taken from local time.
std::string BoundaryTimeText(const TMessageTime& t) {
    const CivilTime c = LocalBreakdown(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", c.month, c.day, c.year % 100, c.hour,
                  c.minute);
    return buf;
}

namespace {

// Four random numbers from 0 to 65534 as four upper-case hexadecimal digits each.
std::string RandomHexPart() {
    // The mask keeps each value to four hex digits, so the result is always 16 characters.
    std::string out;
    char buf[8];
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t r =
            Sources().random ? Sources().random(65535) : sasl::RandomValue(65535);
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(r & 0xFFFF));
        out += buf;
    }
    return out;
}

} // namespace

// The time part is UTC down to the millisecond: 17 digits and a dot, then 16 hex digits, then "@"
// and the host name.
std::string NewMessageId() {
    const CivilTime c = Breakdown(MessageTimeNow().unixMs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d.", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond);
    const std::string host =
        Sources().hostName ? Sources().hostName() : net::TWSocket::LocalHostName();
    return buf + RandomHexPart() + "@" + host;
}

std::string NewBoundary() {
    // The time alone is shared by every message of the same minute, and a text line could
    // equal it.
    return "= Multipart Boundary " + BoundaryTimeText(MessageTimeNow()) + "." + RandomHexPart();
}

// --- the header-line list -----------------------------------------------------------------------

std::string TSmtpHeaderLines::Converted(const std::string& value) const {
    // The value is returned as given unless conversion is on and the target code page differs from
    // the local one.
    const unsigned local = platform::LocalCodePage();
    if (!convertToCharset || codePage == local)
        return value;
    // Some targets (EBCDIC pages) map other characters to CR or LF bytes.
    return UnfoldValue(mime::ConvertCodePage(value, local, codePage));
}

// Encoding is needed only when 8-bit characters are not allowed and the converted text needs it,
// or when the target is code page 65000.
bool TSmtpHeaderLines::MustEncode(const std::string& converted) const {
    return !allow8bitChars && (mime::NeedsEncoding(converted) || codePage == 65000);
}

// The wide path is given the unconverted text together with the code page and charset. The other
// path encodes the already converted bytes.
std::string TSmtpHeaderLines::EncodeValue(const std::string& original, const std::string& converted,
                                          int maxCol, const mime::ByteSet& specials) const {
    if (convertToCharset && (mime::IsSpecialCodePage(codePage) || codePage == 65000))
        return mime::HdrEncodeInLineWide(codePage, charSet, encodingLetter, maxCol, foldHeaders,
                                         original, specials);
    return mime::HdrEncodeInLine(converted, specials, encodingLetter, charSet, maxCol, foldHeaders,
                                 codePage, multiByte);
}

// An empty result means no white-space fold keeps every piece within kMaxWireText. The error
// message names only the field, the text before ':', not its value.
void TSmtpHeaderLines::AddLine(const std::string& line) {
    const auto pieces = FoldAtWhiteSpace(line);
    if (pieces.empty())
        throw SmtpException("Header line longer than " + std::to_string(kMaxWireText) +
                            " bytes cannot be folded: " + line.substr(0, line.find(':')));
    for (std::string_view p : pieces)
        lines.emplace_back(p);
}

// If any piece that FoldHeaderLine added is too long, those pieces are discarded and the line goes
// through AddLine, which folds at white space or throws.
void TSmtpHeaderLines::AddFolded(const std::string& line) {
    const std::size_t first = lines.size();
    mime::FoldHeaderLine(lines, line, codePage, multiByte);
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (lines[i].size() > kMaxWireText) {
            // A run without a fold opportunity at 76 columns: fold at white space, or refuse.
            lines.resize(first);
            AddLine(line);
            return;
        }
    }
}

// The value is unfolded first, so line breaks in a property cannot start lines of their own. The
// encoded value's width is 76 minus the name: "Subject: " leaves 67 columns.
void TSmtpHeaderLines::AddTextHeader(const std::string& name, const std::string& value) {
    const std::string v = UnfoldValue(value);
    const std::string conv = Converted(v);
    if (MustEncode(conv)) {
        const std::size_t first = lines.size();
        AddFoldedLines(name + EncodeValue(v, conv, 76 - static_cast<int>(name.size())));
        // Unfolded encoded words stand on one line, separated by spaces: fold it there when it
        // is too long.
        if (lines.size() == first + 1 && lines.back().size() > kMaxWireText) {
            const std::string line = std::move(lines.back());
            lines.pop_back();
            AddLine(line);
        }
        return;
    }
    if (foldHeaders)
        AddFolded(name + conv);
    else
        AddLine(name + conv);
}

// The list is cut into items at ',' and ';' outside double quotes. Each item is trimmed of leading
// blanks and trailing separators, and blank items are skipped.
void TSmtpHeaderLines::AddAddressHeader(const std::string& name, const std::string& list) {
    static constexpr mime::ByteSet kItemEnds{',', ';'};
    // Only the double quote quotes: an apostrophe is part of a name (O'Brien).
    static constexpr mime::ByteSet kQuotes{'"'};
    const std::string flat = FlattenAddressList(list);
    std::vector<std::string> items;
    for (std::size_t pos = 1; pos <= flat.size();) {
        std::string item = mime::WrapNextLine(flat, "\r\n", kItemEnds, 1, kQuotes, pos, false,
                                              codePage, multiByte);
        std::size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        std::size_t e = item.find_last_not_of(",;");
        if (e == std::string::npos || e < b)
            continue;
        item = item.substr(b, e - b + 1);
        std::string displayName, address;
        TCustomSmtpClient::SplitAddress(item, displayName, address);
        // MAIL FROM has refused an address that cannot go; one that reaches here without it
        // (a message written to a file) stays as typed.
        if (const MailAddressForm form = WireMailAddress(address, smtpUtf8); form.ok)
            address = form.wire;
        if (displayName.empty()) {
            items.push_back(address);
        } else {
            const std::string conv = Converted(displayName);
            std::string written = MustEncode(conv) ? EncodeValue(displayName, conv,
                                                                 76 - static_cast<int>(name.size()),
                                                                 mime::kPhraseSpecials)
                                                   : Quoted(conv);
            items.push_back(written + " <" + address + ">");
        }
    }

    // Trailing blanks are dropped from the name, so "To: " with items a and b gives "To: a,b".
    std::string header = name;
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.pop_back();
    std::string line = header + " ";
    for (std::size_t i = 0; i < items.size(); ++i)
        line += (i ? "," : "") + items[i];
    line = header + " " + Trimmed(line.substr(header.size() + 1));
    // When folding is on, a line of up to 76 characters stays whole, and a longer one goes through
    // AddFolded.
    if (foldHeaders) {
        if (line.size() > 76)
            AddFolded(line);
        else
            lines.push_back(line);
        return;
    }
    // Without folding, one line is kept up to the wire limit. Past it, items are packed onto lines
    // of at most kMaxWireText, each line but the last ending in a comma and each continuation
    // starting with TAB. An item too long on its own is left to AddLine to fold or refuse.
    if (line.size() <= kMaxWireText) {
        lines.push_back(line);
        return;
    }
    // Too long for one line: folded between the items, each continuation starting with TAB.
    std::string current = header + " " + Trimmed(items.front());
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (current.size() + 1 + items[i].size() <= kMaxWireText) {
            current += "," + items[i];
            continue;
        }
        AddLine(current + ",");
        current = "\t" + items[i];
    }
    AddLine(current);
}

// Empty pieces are dropped, and a piece that does not start with a blank gets a TAB, so "a\r\nb"
// becomes "a" and "\tb".
void TSmtpHeaderLines::AddFoldedLines(const std::string& text) {
    const auto pieces = SplitAtLineBreaks(text);
    lines.emplace_back(pieces[0]);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        if (p.empty())
            continue;
        // Only a continuation may follow: a piece of its own would be a header nobody composed.
        if (p.front() == ' ' || p.front() == '\t')
            lines.emplace_back(p);
        else
            lines.emplace_back(1, '\t').append(p);
    }
}

// --- the header block ---------------------------------------------------------------------------

void TCustomSmtpClient::SetContentType(TSmtpContentType v) {
    // Only HTML maps to "text/html", and every other type gives "text/plain". Setting the current
    // type leaves contentTypeText as it is.
    if (v == header_.contentType)
        return;
    header_.contentType = v;
    header_.contentTypeText = v == TSmtpContentType::smtpHtml ? "text/html" : "text/plain";
}

void TCustomSmtpClient::CopyTextSettings(TSmtpHeaderLines& h) const {
    h.allow8bitChars = text_.allow8bitChars;
    // A Base64 default selects B encoded words, and every other default selects Q.
    h.encodingLetter = text_.defaultEncoding == TSmtpDefaultEncoding::smtpEncBase64 ? 'B' : 'Q';
    h.charSet = text_.charSet;
    h.codePage = text_.targetCodePage;
    h.multiByte = text_.multiByte;
    h.foldHeaders = header_.foldHeaders;
    h.convertToCharset = text_.convertToCharset;
}

// Rebuilds the whole list on each call. With ownHeaders the list stays empty after Clear: no Date,
// no Message-ID, no handler call and no closing empty line are added here.
void TCustomSmtpClient::BuildHeaderLines() {
    if (!header_.lines)
        header_.lines = std::make_unique<TSmtpHeaderLines>();
    TSmtpHeaderLines& h = *header_.lines;
    h.Clear();
    // The chosen charset is stored in text_, so later messages and the Content-Type line use it
    // too.
    if (text_.charSet.empty() && text_.targetCodePage == 0) {
        // No charset assigned (the bare core): the local code page and its name.
        const mime::CharsetSelection sel = mime::InitialCharsetSelection();
        text_.charSet = sel.charSet;
        text_.targetCodePage = sel.targetCodePage;
        text_.multiByte = sel.multiByte;
    }
    CopyTextSettings(h);
    h.smtpUtf8 = commands_.smtpUtf8;
    if (header_.ownHeaders)
        return;

    if (!TrimInPlace(header_.replyTo).empty())
        h.AddAddressHeader("Reply-To: ", header_.replyTo);
    if (!TrimInPlace(header_.returnPath).empty())
        h.AddAddressHeader("Return-Path: ", header_.returnPath);
    if (!TrimInPlace(header_.from).empty())
        h.AddAddressHeader("From: ", header_.from);
    if (!TrimInPlace(header_.to).empty())
        h.AddAddressHeader("To: ", header_.to);
    if (!TrimInPlace(header_.cc).empty())
        h.AddAddressHeader("Cc: ", header_.cc);
    // Subject is always written, even when it is empty.
    h.AddTextHeader("Subject: ", Trimmed(header_.subject));
    // Without a Sender, From is repeated as Sender.
    if (!TrimInPlace(header_.sender).empty())
        h.AddAddressHeader("Sender: ", header_.sender);
    else if (!header_.from.empty())
        h.AddAddressHeader("Sender: ", header_.from);
    h.lines.push_back("Mime-Version: 1.0");
    h.lines.push_back("Content-Type: " + header_.contentTypeText + "; charset=\"" + text_.charSet +
                      "\"");
    h.lines.push_back("Date: " + FormatRfcDate(MessageTimeNow()));

    struct PriorityLines {
        const char* priority;
        const char* msMail;
    };
    // The table is indexed by the priority's numeric value minus one, so it expects values 1 to 5.
    // Value 3 gives "X-Priority: 3", "Priority: Normal" and "X-MSMail-Priority: Normal".
    static const PriorityLines kPriority[] = {
        {"Priority: urgent", "X-MSMail-Priority: High"},
        {"Priority: urgent", "X-MSMail-Priority: High"},
        {"Priority: Normal", "X-MSMail-Priority: Normal"},
        {"Priority: non-urgent", "X-MSMail-Priority: Low"},
        {"Priority: non-urgent", "X-MSMail-Priority: Low"},
    };
    if (header_.priority != TSmtpPriority::smtpPriorityNone) {
        const int n = static_cast<int>(header_.priority);
        h.lines.push_back("X-Priority: " + std::to_string(n));
        h.lines.push_back(kPriority[n - 1].priority);
        h.lines.push_back(kPriority[n - 1].msMail);
    }

    // A new Message-ID is made on every build, and it is kept in header_ so callers can read the
    // one that was sent.
    header_.messageId = NewMessageId();
    h.lines.push_back("Message-ID: <" + header_.messageId + ">");
    // The receipt request goes to the From address, and there is none when From is empty.
    if (header_.confirmReceipt && !header_.from.empty())
        h.AddAddressHeader("Disposition-Notification-To: ", header_.from);
    if (!header_.xMailer.empty())
        h.AddTextHeader("X-Mailer: ", ExpandXMailer());
    // The handler sees every composed line and may change the list. The empty line added after it
    // ends the header block, so body text comes after anything the handler adds.
    NotifyProcessHeader(h);
    h.lines.emplace_back();
}

void TCustomSmtpClient::NotifyProcessHeader(TSmtpHeaderLines& lines) {
    if (OnProcessHeader)
        OnProcessHeader(this, lines);
}

} // namespace smtp
