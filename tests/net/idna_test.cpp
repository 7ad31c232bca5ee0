// Host names converted to the form DNS, proxies and certificates carry.

#include "net/idna.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* typed;
    const char* ascii; // nullptr: refused
};

TEST(Idna, NamesConvertToLowerCaseALabelsAndBadOnesAreRefused) {
    const NameCase cases[] = {
        {"smtp.example.test", "smtp.example.test"},
        {"SMTP.Example.TEST", "smtp.example.test"},
        {"почта.рф", "xn--80a1acny.xn--p1ai"},
        {"ПОЧТА.РФ", "xn--80a1acny.xn--p1ai"},
        {"смтп.пример.рф", "xn--l1agef.xn--e1afmkfd.xn--p1ai"},
        {"faß.de", "xn--fa-hia.de"}, // non-transitional: ß stays itself
        {"mail.example.test.", "mail.example.test."},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[IPv6:::1]", "[IPv6:::1]"},
        {"", nullptr},
        {"a..b", nullptr},
        {".example.test", nullptr},
        {"bad\xffutf8.test", nullptr},
        {"x\xe2\x99\xa5y.test", nullptr}, // a symbol IDNA2008 disallows
        {"a_b\xd1\x84.test", nullptr},    // '_' beside non-ASCII fails STD3 rules
    };
    for (const auto& c : cases) {
        net::IdnaResult r = net::ToAsciiDomain(c.typed);
        if (c.ascii) {
            EXPECT_TRUE(r.ok) << c.typed << ": " << r.error;
            EXPECT_EQ(r.ascii, c.ascii) << c.typed;
        } else {
            EXPECT_FALSE(r.ok) << c.typed << " -> " << r.ascii;
            EXPECT_NE(r.error.find(std::string("\"") + c.typed + "\""), std::string::npos)
                << r.error;
        }
    }
}

TEST(Idna, OverlongLabelsAndNamesAreRefused) {
    EXPECT_FALSE(net::ToAsciiDomain(std::string(64, 'a') + ".test").ok);
    EXPECT_TRUE(net::ToAsciiDomain(std::string(63, 'a') + ".test").ok);
    std::string longName;
    for (int i = 0; i < 50; ++i)
        longName += "abcd.";
    longName += "test";
    EXPECT_FALSE(net::ToAsciiDomain(longName).ok);
    // A Cyrillic label whose A-label passes 63 bytes.
    std::string label;
    for (int i = 0; i < 40; ++i)
        label += "ж";
    EXPECT_FALSE(net::ToAsciiDomain(label + ".рф").ok);
}

TEST(Idna, ShownNamesKeepWhatTheUserTyped) {
    EXPECT_EQ(net::ToUnicodeDomain("xn--80a1acny.xn--p1ai"), "почта.рф");
    EXPECT_EQ(net::DescribeHost("почта.рф", "xn--80a1acny.xn--p1ai"),
              "почта.рф (xn--80a1acny.xn--p1ai)");
    EXPECT_EQ(net::DescribeHost("smtp.example.test", "smtp.example.test"), "smtp.example.test");
    // Only the case differs: that is the same name, not worth a second form.
    EXPECT_EQ(net::DescribeHost("Smtp.Example.TEST", "smtp.example.test"), "Smtp.Example.TEST");
    EXPECT_EQ(net::DescribeHost("смтп.пример.рф"),
              "смтп.пример.рф (xn--l1agef.xn--e1afmkfd.xn--p1ai)");
    EXPECT_EQ(net::DescribeHost("смтп..рф"), "смтп..рф"); // no A-label form to show
}

} // namespace
