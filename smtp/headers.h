#pragma once
// Header lines of a message: the list the client composes before DATA, with its three adders,
// and the Date and Message-ID values.

#include "mime/encodings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace smtp {

class TSmtpHeaderLines {
public:
    // Settings copied from the client before each use.
    bool allow8bitChars = true;
    char encodingLetter = 'Q'; // 'B' when the default encoding is Base64
    std::string charSet;
    unsigned codePage = 0;
    bool multiByte = false;
    bool foldHeaders = false;
    bool convertToCharset = false;
    // The session uses SMTPUTF8: addresses go in UTF-8 (RFC 6532), else with A-label domains.
    bool smtpUtf8 = false;

    // One entry per header line, without its CR LF.
    std::vector<std::string> lines;

    // `name` carries its colon and one space ("To: "). A value never starts a header line of
    // its own: line breaks in it are unfolded or turned into separators.
    void AddAddressHeader(const std::string& name, const std::string& list);
    void AddTextHeader(const std::string& name, const std::string& value);
    // Adds a text that holds CR LF folds as separate entries; every entry after the first is a
    // continuation line (starts with TAB or space).
    void AddFoldedLines(const std::string& text);

    void Clear() { lines.clear(); }
    std::size_t Count() const { return lines.size(); }

    // The value as written: converted from the local code page to the target code page when
    // conversion is on and the two differ.
    std::string Converted(const std::string& value) const;
    // True when a value (already converted) must go out as encoded words.
    bool MustEncode(const std::string& converted) const;
    // Encoded words for a value: the wide encoder takes the original value, the other one the
    // converted value.
    std::string EncodeValue(const std::string& original, const std::string& converted, int maxCol,
                            const mime::ByteSet& specials = mime::kRfcSpecials) const;

private:
    // Adds a header line; one longer than a server takes (998 bytes) is folded before white
    // space, so that unfolding gives it back. Raises SmtpException when it cannot be folded:
    // the message is given up rather than cut.
    void AddLine(const std::string& line);
    // Folds at 76 columns (FoldHeaders); a piece still over 998 bytes goes through AddLine.
    void AddFolded(const std::string& line);
};

// A moment as the message sees it: the UTC time and the local zone's bias at that moment.
struct TMessageTime {
    std::int64_t unixMs = 0; // milliseconds since 1970-01-01 00:00 UTC
    int biasMinutes = 0;     // UTC - local, in minutes (UTC+3 gives -180)
};

// Where the values of Date, Message-ID and the multipart boundary come from. Tests replace the
// members they need to fix; an empty member means the real source.
struct TMessageSources {
    std::function<TMessageTime()> now;                  // system clock and local zone
    std::function<std::uint32_t(std::uint32_t)> random; // process-wide generator
    std::function<std::string()> hostName;              // the machine's host name
};
void SetMessageSourcesForTesting(TMessageSources sources);

TMessageTime MessageTimeNow();

// Local time of `t` as "Mon, 21 Jan 2019 14:05:09 +0300" (English names whatever the locale).
std::string FormatRfcDate(const TMessageTime& t);
// "+0300" for a bias of -180 minutes, "-0500" for 300, "+0000" for 0.
std::string ZoneSuffix(int biasMinutes);
// UTC time "yyyymmddhhnnsszzz", ".", four random 4-digit upper-case hex numbers, "@" + host.
std::string NewMessageId();
// "mmddyyhhnn" of the local time, for the multipart boundary.
std::string BoundaryTimeText(const TMessageTime& t);
// "= Multipart Boundary " + BoundaryTimeText of now + "." + 16 random upper-case hex digits.
std::string NewBoundary();

} // namespace smtp
