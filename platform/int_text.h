#pragma once
// The platform's integer conversion of texts typed by a user.

#include "platform/exception.h"

#include <string_view>

namespace platform {

class EConvertError : public Exception {
public:
    using Exception::Exception;
    std::string ClassName() const override { return "EConvertError"; }
};

// Leading spaces, an optional sign, then decimal digits or a "$" / "0x" hexadecimal number,
// nothing after it, within the 32-bit signed range. Anything else throws EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);

} // namespace platform
