/*
 * Checks StrToInt on two tables: texts it must turn into an int, and texts it must refuse with an
 * EConvertError. Accepted forms are decimal or hexadecimal, with a "$" or "0x"/"0X" prefix, an
 * optional sign and leading spaces, within the 32-bit signed range. Every refusal must quote the
 * text in the error message.
 */
#include "platform/int_text.h"

#include <gtest/gtest.h>

namespace {

TEST(StrToInt, AcceptsDecimalAndHexadecimalWithSignAndLeadingSpaces) {
    // The smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int before negation.
    const std::pair<const char*, int> cases[] = {
        {"25", 25},
        {"025", 25},
        {"  587", 587},
        {"+465", 465},
        {"-1", -1},
        {"$1F", 31},
        {"0x1f", 31},
        {"-0X10", -16},
        {"0", 0},
        {"65536", 65536},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(platform::StrToInt(text), value) << text;
}

TEST(StrToInt, RefusesAnythingElseNamingTheText) {
    // Only spaces may lead: a tab is refused, and so is any trailing space, embedded space,
    // fraction, exponent, bare sign or prefix, full-width digits, or a value one past either end
    // of the range.
    for (const char* text :
         {"abc", "", " ", "25 ", "2 5", "25abc", "1e3", "+", "-", "$", "0x", "0x1g", "12.0",
          "2147483648", "-2147483649", "99999999999999999999", "\t25", "２５"}) {
        try {
            platform::StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const platform::EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
            EXPECT_EQ(e.ClassName(), "EConvertError");
        }
    }
}

} // namespace
