/*
 * Parses text as a 32-bit signed integer and throws EConvertError ("'<text>' is not a valid
 * integer value") on anything else. The accepted form is leading spaces (spaces only), an optional
 * sign, an optional hex prefix ('$' or 0x/0X) and then digits. Trailing characters are rejected.
 */
#include "platform/int_text.h"

#include <cstdint>
#include <string>

namespace platform {

int StrToInt(std::string_view text) {
    auto fail = [&] {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on literal + string.
        std::string message = "'";
        message += text;
        message += "' is not a valid integer value";
        return EConvertError(message);
    };
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing after the sign or prefix fails, for example "", "  -" or "$".
    if (i == text.size())
        throw fail();
    // Negative numbers may reach 2^31, so "-$80000000" gives INT_MIN, while "2147483648" fails.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            throw fail();
        if (digit >= base)
            throw fail();
        value = value * base + digit;
        // Checked after every digit, so value stays at most 2^31 before the next multiply and
        // cannot overflow int64.
        if (value > limit)
            throw fail();
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace platform
