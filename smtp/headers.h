#pragma once
// Header lines of a message: the list the client composes before DATA, with its three adders.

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

    // One entry per header line, without its CR LF.
    std::vector<std::string> lines;

    // `name` carries its colon and one space ("To: ").
    void AddAddressHeader(const std::string& name, const std::string& list);
    void AddTextHeader(const std::string& name, const std::string& value);
    // Adds a text that holds CR LF folds as separate entries.
    void AddFoldedLines(const std::string& text);

    void Clear() { lines.clear(); }
    std::size_t Count() const { return lines.size(); }
};

} // namespace smtp
