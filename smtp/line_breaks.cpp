#include "smtp/line_breaks.h"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace smtp {

namespace {

bool IsWsp(char c) {
    return c == ' ' || c == '\t';
}

bool IsBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), IsWsp);
}

// Length of the line break at i (0 when there is none).
std::size_t BreakAt(std::string_view s, std::size_t i) {
    if (s[i] == '\r')
        return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    return s[i] == '\n' ? 1 : 0;
}

// Replaces every line break: by nothing when a TAB or space follows (a fold), else by `other`.
std::string ReplaceBreaks(std::string_view text, std::string_view other) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = BreakAt(text, i);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        i += n;
        if (i >= text.size() || !IsWsp(text[i]))
            out += other;
    }
    return out;
}

std::size_t FindBreak(std::string_view s, std::size_t from) {
    return FindLineBreak(s, from);
}

void AppendStuffed(std::string& out, std::string_view line) {
    if (!line.empty() && line.front() == '.')
        out += '.';
    out += line;
}

} // namespace

// Every line of every message passes here twice, so it looks at 16 bytes a step where it can
// (find_first_of would ask memchr once per byte of the text).
std::size_t FindLineBreak(std::string_view s, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < s.size(); ++i)
        if (s[i] == '\r' || s[i] == '\n')
            return i;
    return std::string_view::npos;
}

std::vector<std::string_view> SplitAtLineBreaks(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = BreakAt(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        pieces.push_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

void AppendAsCrLfLines(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i; (i = FindBreak(text, start)) != std::string_view::npos;) {
        out.append(text, start, i - start);
        out += "\r\n";
        start = i + BreakAt(text, i);
    }
    out.append(text, start);
    out += "\r\n";
}

bool HasLineBreak(std::string_view text) {
    return FindBreak(text, 0) != std::string_view::npos;
}

std::string UnfoldValue(std::string_view value) {
    if (!HasLineBreak(value))
        return std::string(value);
    return ReplaceBreaks(value, " ");
}

std::string FlattenAddressList(std::string_view list) {
    if (!HasLineBreak(list))
        return std::string(list);
    return ReplaceBreaks(list, ",");
}

std::vector<std::string> InnerLines(std::string_view text) {
    std::vector<std::string> inner;
    if (!HasLineBreak(text))
        return inner;
    auto pieces = SplitAtLineBreaks(text);
    for (std::size_t i = 1; i < pieces.size(); ++i)
        inner.emplace_back(pieces[i]);
    return inner;
}

std::string ConfineHeaderText(std::string_view text, const std::vector<std::string>& composed) {
    if (!HasLineBreak(text))
        return std::string(text);
    auto pieces = SplitAtLineBreaks(text);
    std::string out(pieces[0]);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        if (IsBlank(p))
            continue;
        out += "\r\n";
        if (!IsWsp(p.front()) && std::find(composed.begin(), composed.end(), p) == composed.end())
            out += '\t';
        out += p;
    }
    return out;
}

std::vector<std::string_view> FoldAtWhiteSpace(std::string_view line) {
    std::vector<std::string_view> pieces;
    while (line.size() > kMaxWireText) {
        // The last white space that leaves a piece of at most kMaxWireText bytes, with
        // something besides white space in it.
        const std::size_t cut = line.find_last_of(" \t", kMaxWireText);
        if (cut == std::string_view::npos || cut == 0 || IsBlank(line.substr(0, cut)))
            return {};
        pieces.push_back(line.substr(0, cut));
        line.remove_prefix(cut);
    }
    pieces.push_back(line);
    return pieces;
}

bool FoldLongHeaderLines(std::string& text) {
    const auto lines = SplitAtLineBreaks(text);
    if (std::none_of(lines.begin(), lines.end(),
                     [](std::string_view l) { return l.size() > kMaxWireText; }))
        return true;
    std::string out;
    bool first = true;
    for (std::string_view l : lines) {
        const auto pieces = FoldAtWhiteSpace(l);
        if (pieces.empty())
            return false;
        for (std::string_view p : pieces) {
            if (!first)
                out += "\r\n";
            out += p;
            first = false;
        }
    }
    text = std::move(out);
    return true;
}

void AppendWireText(std::string& out, std::string_view text, bool header, bool stuffInner) {
    // Most lines have no break inside and fit a wire line: only the dot to look at.
    if ((header || text.size() <= kMaxWireText) && FindBreak(text, 0) == std::string_view::npos) {
        AppendStuffed(out, text);
        return;
    }
    // One pass, no list of pieces: this runs for every line of every message.
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        std::size_t i = FindBreak(text, start);
        const std::string_view piece =
            text.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start);
        // Blank inner pieces of a header line would end the header early.
        if (first || !header || !IsBlank(piece)) {
            std::string_view rest = piece;
            do {
                // No body line over what a server takes; nothing of it is dropped.
                const std::string_view line = header ? rest : rest.substr(0, kMaxWireText);
                if (!first)
                    out += "\r\n";
                if (first || stuffInner)
                    AppendStuffed(out, line);
                else
                    out += line;
                first = false;
                rest.remove_prefix(line.size());
            } while (!rest.empty());
        }
        if (i == std::string_view::npos)
            return;
        start = i + BreakAt(text, i);
    }
}

} // namespace smtp
