#include "platform/text_escape.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(EscapeControls, Table) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"mail.example", "mail.example"},
        {"", ""},
        {"a\r\nb", R"(a\r\nb)"},
        {"\t", R"(\t)"},
        {std::string("a\0b", 3), R"(a\x00b)"},
        {"\x1b[2J\x7f", R"(\x1B[2J\x7F)"},
        {"\x1f ", R"(\x1F )"},
        // The backslash doubled: a value "a\r" (four characters) reads apart from a CR.
        {R"(a\r)", R"(a\\r)"},
        {"DOMAIN\\user", R"(DOMAIN\\user)"},
        // Bytes above 0x7F are text in some charset, not control characters.
        {"\xd0\x9f\xd1\x80\xc3\xa9\xff", "\xd0\x9f\xd1\x80\xc3\xa9\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::EscapeControls(c.in), c.out) << c.out;
}

} // namespace
