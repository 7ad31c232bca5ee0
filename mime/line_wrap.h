#pragma once
// Lines cut to a length: the next piece of a wrapped text, header lines folded at 76 columns,
// and the text lines of an attachment.

#include "mime/byte_set.h"

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// Where FoldHeaderLine may cut a header line.
inline constexpr ByteSet kHeaderFoldBreaks{'\t', ' ', ',', ';', '>', ']'};
// What joins the lines of a folded header.
inline constexpr std::string_view kFoldBreak = "\r\n\t";

// Position WrapNextLine leaves when the text is used up.
inline constexpr std::size_t kWrapEnd = std::numeric_limits<std::size_t>::max();

// Next piece of at most maxCol bytes from the 1-based position pos, cut after a break character
// outside quotes; call from 1 until pos is kWrapEnd. The text's own breakStr always ends a piece
// (and is not part of it). Without a break opportunity the piece runs on, unless forceBreak cuts
// it at maxCol.
std::string WrapNextLine(std::string_view text, std::string_view breakStr,
                         const ByteSet& breakChars, int maxCol, const ByteSet& quotes,
                         std::size_t& pos, bool forceBreak, unsigned codePage, bool multiByte);

// Folds a header line at 76 columns and appends the lines (continuations start with TAB).
// Line breaks inside the value never start a line of their own: they become folds.
void FoldHeaderLine(std::vector<std::string>& lines, std::string_view line, unsigned codePage,
                    bool multiByte);
// The same splitting, pieces joined by CR LF TAB.
std::string FoldText(std::string_view text, const ByteSet& breakChars, int maxCol,
                     unsigned codePage, bool multiByte);

// One line without its CR LF; a line longer than 998 bytes continues in the next call. Reads
// through the stream's buffer; more stays true while bytes are left. Errors of the stream
// propagate unchanged.
std::string ReadTextLine(std::istream& stream, bool& more);

} // namespace mime
