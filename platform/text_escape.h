#pragma once
// Caller values quoted in error texts: their control characters written as escapes, so that a
// value cannot split a message (and the log line built from it) into lines or hide part of it.

#include <string>
#include <string_view>

namespace platform {

// CR, LF and TAB as \r, \n and \t, the other bytes below 0x20 and DEL as \xHH, and the backslash
// doubled so that the text reads back unambiguously; every other byte stays as it is.
std::string EscapeControls(std::string_view text);

} // namespace platform
