#pragma once
// SASLprep (RFC 4013): the preparation SCRAM applies to user names and passwords before they are
// hashed, so that the same password typed on two systems gives the same bytes.

#include <string>
#include <string_view>

namespace sasl {

struct SaslPrepResult {
    std::string text;  // the prepared string, UTF-8
    std::string error; // empty on success; else why the input cannot be prepared
};

// Prepares a UTF-8 string as a query string (unassigned code points are let through): non-ASCII
// spaces become U+0020, the characters commonly mapped to nothing are dropped, the rest is
// normalised to NFKC; a prohibited character or a string that breaks the bidirectional rules is
// refused, and so is input that is not valid UTF-8. The error text never quotes the input.
SaslPrepResult SaslPrep(std::string_view utf8);

} // namespace sasl
