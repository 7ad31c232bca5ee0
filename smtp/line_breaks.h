#pragma once
// Line breaks in caller-supplied texts: what the client does with a CR or LF that would
// otherwise start a line of its own on the wire (a forged header, or a "." ending the data).

#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// Pieces of a text between its line breaks; CR LF, a bare CR and a bare LF each end a piece.
std::vector<std::string_view> SplitAtLineBreaks(std::string_view text);
bool HasLineBreak(std::string_view text);
// Position of the first CR or LF from `from` on, npos when there is none.
std::size_t FindLineBreak(std::string_view text, std::size_t from);
// Appends the text with every line break (CR LF, bare CR, bare LF) as CR LF, then one CR LF.
void AppendAsCrLfLines(std::string& out, std::string_view text);

// An unstructured header value on one line: a line break followed by TAB or space is a fold and
// is unfolded; any other line break becomes a space.
std::string UnfoldValue(std::string_view value);
// An address list on one line: folds are unfolded, any other line break ends an item (a comma).
std::string FlattenAddressList(std::string_view list);

// Header text whose inner lines may only continue the first one: an inner line that does not
// start with TAB or space gets a TAB unless it is one of `composed` (lines the client made
// itself); empty and blank inner lines are dropped.
std::string ConfineHeaderText(std::string_view text, const std::vector<std::string>& composed);
// The inner lines (all but the first) of a text.
std::vector<std::string> InnerLines(std::string_view text);

// The longest text line a server must take (RFC 5321: 1000 octets with CR LF, the stuffed dot
// not counted).
inline constexpr std::size_t kMaxWireText = 998;

// Pieces of a header line no longer than kMaxWireText, cut before white space (which starts
// the next piece), so that joining them with CR LF is a fold that unfolds to the line. Empty
// when the line is too long and cannot be cut so.
std::vector<std::string_view> FoldAtWhiteSpace(std::string_view line);
// Folds every line of a header text that is too long, as above; false when one cannot be.
bool FoldLongHeaderLines(std::string& text);

// Appends a message line as it goes out, without its final CR LF: every piece between line
// breaks becomes a line of its own, joined by CR LF (a header line drops blank inner pieces, which
// would end the header early). The first piece is dot-stuffed; the others are too when
// `stuffInner` (the server's copy) and are not otherwise (the local output, whose writer unstuffs
// only the first itself). A body piece longer than kMaxWireText goes out in lines of that
// length.
void AppendWireText(std::string& out, std::string_view text, bool header, bool stuffInner);

} // namespace smtp
