#include "smtp/line_breaks.h"

#include <algorithm>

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

void AppendStuffed(std::string& out, std::string_view line) {
    if (!line.empty() && line.front() == '.')
        out += '.';
    out += line;
}

TWireLine JoinLines(const std::vector<std::string_view>& pieces) {
    TWireLine l;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            l.wire += "\r\n";
            l.file += "\r\n";
        }
        AppendStuffed(l.wire, pieces[i]);
        // The file writer removes the stuffed dot of the first line only.
        if (i == 0)
            AppendStuffed(l.file, pieces[i]);
        else
            l.file += pieces[i];
    }
    return l;
}

} // namespace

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

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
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

TWireLine HeaderWireLine(std::string_view text) {
    auto pieces = SplitAtLineBreaks(text);
    std::vector<std::string_view> kept{pieces[0]};
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (!IsBlank(pieces[i]))
            kept.push_back(pieces[i]);
    return JoinLines(kept);
}

TWireLine BodyWireLine(std::string_view text) {
    std::vector<std::string_view> pieces = SplitAtLineBreaks(text);
    if (text.size() > kMaxWireText) {
        std::vector<std::string_view> cut;
        for (std::string_view p : pieces) {
            do {
                cut.push_back(p.substr(0, kMaxWireText));
                p.remove_prefix(cut.back().size());
            } while (!p.empty());
        }
        pieces = std::move(cut);
    }
    return JoinLines(pieces);
}

} // namespace smtp
