#pragma once
// The reply to EHLO read as the server's extensions: fed one line at a time as the reply comes in
// (each line with its code and separator, without its line end), read through one accessor per
// extension this system cares about, or Has for any keyword.
//
// Pure: no client, no socket. The client keeps one as the facts of its last EHLO; the diagnosis
// reads one for its report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

class EhloExtensions {
public:
    // A server offers a few dozen mechanisms at most; a longer list only costs time and memory.
    static constexpr std::size_t kMaxAuthMechanisms = 64;

    void Clear();
    void AddLine(std::string_view line);

    // The extension keyword (any case) opens one of the lines after the first, as a word of its
    // own; "AUTH=..." (the form of old clients) counts as AUTH.
    bool Has(std::string_view keyword) const;

    // A line that holds STARTTLS and nothing else after its code (blanks and controls around
    // the line aside). Also offered per line, for a caller that counts only lines since a reset.
    bool StartTls() const { return startTls_; }
    static bool OffersStartTls(std::string_view line);
    // SIZE, with the limit of the first line that offered it: a decimal number that fits 32 bits
    // signed, after blanks, and nothing else; any other text gives 0 (no limit known).
    bool Size() const { return size_; }
    std::int64_t SizeLimit() const { return sizeLimit_; }
    bool EightBitMime() const { return eightBitMime_; }
    bool SmtpUtf8() const { return Has("SMTPUTF8"); }
    bool Pipelining() const { return Has("PIPELINING"); }
    // The mechanisms of the AUTH lines, upper case, each once, in the order offered: the first
    // kMaxAuthMechanisms names, then only the ones this system can run wherever they came.
    const std::vector<std::string>& AuthMechanisms() const { return mechanisms_; }
    // The reply's lines as they were added.
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    void AddAuthMechanisms(std::string_view line);

    std::vector<std::string> lines_;
    // The upper-case keyword of every line after the first.
    std::vector<std::string> keywords_;
    std::vector<std::string> mechanisms_;
    bool startTls_ = false;
    bool size_ = false;
    std::int64_t sizeLimit_ = 0;
    bool eightBitMime_ = false;
};

} // namespace smtp
