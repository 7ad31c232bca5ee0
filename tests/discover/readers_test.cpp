// The readers discovery trusts least: the autoconfig file (from any web server), DNS answers
// (from any name server), and the domain rule that decides who may see the password.
#include "discover/autoconfig.h"
#include "discover/domains.h"
#include "net/dns_answers.h"

#include <gtest/gtest.h>

namespace {

using discover::AutoconfigServer;

// Wraps one or more outgoingServer elements in a valid file that already has an IMAP incoming
// server, so each test only writes the part it is about.
std::string Config(const std::string& outgoing) {
    return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"x\">"
           "<incomingServer type=\"imap\"><hostname>imap.x.org</hostname></incomingServer>" +
           outgoing + "</emailProvider></clientConfig>";
}

TEST(Autoconfig, ReadsOutgoingSmtpServersOnly) {
    std::vector<AutoconfigServer> servers;
    std::string error;
    // The blanks around the hostname must be trimmed, and both authentication elements must be
    // kept in order.
    ASSERT_TRUE(discover::ReadAutoconfig(
        Config("<outgoingServer type=\"smtp\"><hostname> smtp.x.org </hostname><port>465</port>"
               "<socketType>SSL</socketType><authentication>password-cleartext</authentication>"
               "<authentication>OAuth2</authentication><username>%EMAILLOCALPART%</username>"
               "</outgoingServer><outgoingServer type=\"ews\"><hostname>ews.x.org</hostname>"
               "</outgoingServer><outgoingServer type=\"smtp\"><hostname>alt.x.org</hostname>"
               "<port>99999</port><socketType>STARTTLS</socketType></outgoingServer>"),
        servers, error))
        << error;
    // The ews server is dropped because only type smtp counts; alt.x.org stays even though its
    // port is invalid.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].host, "smtp.x.org");
    EXPECT_EQ(servers[0].port, 465);
    EXPECT_EQ(servers[0].socketType, "SSL");
    EXPECT_EQ(servers[0].authentication,
              (std::vector<std::string>{"password-cleartext", "OAuth2"}));
    // The username form is returned as written; ExpandUserName fills it in later.
    EXPECT_EQ(servers[0].username, "%EMAILLOCALPART%");
    EXPECT_EQ(servers[1].host, "alt.x.org");
    EXPECT_EQ(servers[1].port, 0) << "a port out of range is no port";
}

TEST(Autoconfig, RefusesWhatIsNoAutoconfigFile) {
    // Each case must fail with an error text and no servers: text that is not XML, a different
    // root element, nested entities, an external entity, an otherwise valid file padded with 300
    // KiB of blanks, and empty input.
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"not XML", "<html><body>Not found"},
        {"another root", "<?xml version=\"1.0\"?><config><x/></config>"},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY a \"aaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><clientConfig>&b;</clientConfig>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<clientConfig><emailProvider><outgoingServer type=\"smtp\"><hostname>&x;</hostname>"
         "</outgoingServer></emailProvider></clientConfig>"},
        {"too long", Config(std::string(300 * 1024, ' '))},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::vector<AutoconfigServer> servers;
        std::string error;
        EXPECT_FALSE(discover::ReadAutoconfig(c.xml, servers, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_TRUE(servers.empty()) << c.name;
    }
}

// These are a hostname with CRLF and an SMTP command after it (its brackets written as entities),
// a server with no hostname, and one that starts with a dash and contains a blank.
TEST(Autoconfig, LeavesOutHostNamesThatAreNoNames) {
    std::vector<AutoconfigServer> servers;
    std::string error;
    ASSERT_TRUE(discover::ReadAutoconfig(
        Config("<outgoingServer type=\"smtp\"><hostname>evil.org\r\nRCPT TO:&lt;x&gt;</hostname>"
               "</outgoingServer><outgoingServer type=\"smtp\"><port>25</port></outgoingServer>"
               "<outgoingServer type=\"smtp\"><hostname>-x y.org</hostname></outgoingServer>"),
        servers, error));
    // Reading still succeeds; the bad servers are left out rather than failing the whole file.
    EXPECT_TRUE(servers.empty());
}

// An empty form stands for the whole address, and text without placeholders is used as it is.
TEST(Autoconfig, ExpandsUserNameForms) {
    const struct {
        const char* form;
        const char* want;
    } cases[] = {
        {"%EMAILADDRESS%", "ivan.petrov@mail.example.org"},
        {"%EMAILLOCALPART%", "ivan.petrov"},
        {"%EMAILLOCALPART%@%EMAILDOMAIN%", "ivan.petrov@mail.example.org"},
        {"", "ivan.petrov@mail.example.org"},
        {"fixed-name", "fixed-name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discover::ExpandUserName(c.form, "ivan.petrov@mail.example.org"), c.want)
            << c.form;
}

// Case and a trailing dot don't matter, the domain itself counts as inside, a match must start at
// a label boundary, a parent domain is not inside its child, and an empty domain matches nothing.
TEST(Domains, InDomainComparesWholeLabels) {
    const struct {
        const char* host;
        const char* domain;
        bool in;
    } cases[] = {
        {"smtp.example.org", "example.org", true},
        {"SMTP.Example.ORG.", "example.org", true},
        {"example.org", "example.org", true},
        {"badexample.org", "example.org", false},
        {"example.org.evil.net", "example.org", false},
        {"org", "example.org", false},
        {"smtp.example.org", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discover::InDomain(c.host, c.domain), c.in) << c.host << " in " << c.domain;
}

TEST(Domains, RegisteredDomainFollowsThePublicSuffixList) {
    EXPECT_EQ(discover::RegisteredDomain("mx1.mail.provider.co.uk"), "provider.co.uk");
    EXPECT_EQ(discover::RegisteredDomain("aspmx.l.google.com"), "google.com");
    EXPECT_EQ(discover::RegisteredDomain("mx.hoster.test."), "hoster.test");
    // A bare public suffix has no registered domain: the host stays itself.
    EXPECT_EQ(discover::RegisteredDomain("co.uk"), "co.uk");
}

// A DNS answer as a server sends it: header, the question, then the answer records.
std::string Answer(int type, const std::vector<std::string>& rdatas) {
    // Turns a dotted name into wire labels: each label is preceded by a one-byte length, and the
    // name ends with a zero byte.
    auto name = [](const std::string& dotted) {
        std::string out;
        std::size_t from = 0;
        while (from < dotted.size()) {
            std::size_t to = dotted.find('.', from);
            if (to == std::string::npos)
                to = dotted.size();
            out += static_cast<char>(to - from);
            out += dotted.substr(from, to - from);
            from = to + 1;
        }
        return out + std::string(1, '\0');
    };
    // Twelve fixed header bytes, except the one taken from rdatas.size(), so this helper can count
    // at most 255 records.
    std::string a = {0, 1, char(0x81), char(0x80), 0, 1, 0, static_cast<char>(rdatas.size()),
                     0, 0, 0,          0};
    // The type is written as the low byte of its two-byte field, which is enough for 33 (SRV) and
    // 15 (MX) used below.
    a += name("_submission._tcp.example.org") + std::string{0, static_cast<char>(type), 0, 1};
    for (const std::string& rd : rdatas) {
        // Each record starts with the same ten bytes, its type among them, followed by a two-byte
        // big-endian length of its data.
        a += std::string{char(0xC0), 12, 0, static_cast<char>(type), 0, 1, 0, 0, 0, 60};
        a += static_cast<char>(rd.size() >> 8);
        a += static_cast<char>(rd.size() & 255);
        a += rd;
    }
    return a;
}

// Priority, weight and port each take two big-endian bytes, and the encoded target follows them.
std::string SrvData(int priority, int weight, int port, const std::string& labels) {
    std::string d = {static_cast<char>(priority >> 8), static_cast<char>(priority),
                     static_cast<char>(weight >> 8),   static_cast<char>(weight),
                     static_cast<char>(port >> 8),     static_cast<char>(port & 255)};
    return d + labels;
}

TEST(DnsAnswers, ReadsSrvRecordsAndTheDotTarget) {
    // The explicit length of 17 keeps the string literal from ending early; the zero byte is added
    // separately.
    const std::string smtp = std::string("\4smtp\7example\3org", 17) + std::string(1, '\0');
    std::vector<net::SrvRecord> records;
    ASSERT_TRUE(net::ReadSrvAnswer(
        Answer(33, {SrvData(10, 5, 587, smtp), SrvData(0, 0, 0, std::string(1, '\0'))}), records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "smtp.example.org");
    EXPECT_EQ(records[0].port, 587);
    EXPECT_EQ(records[0].priority, 10);
    EXPECT_EQ(records[0].weight, 5);
    EXPECT_EQ(records[1].target, "") << "\".\": not offered";
}

TEST(DnsAnswers, RefusesMalformedAnswers) {
    // The target "a" gives a complete answer that is as short as possible.
    const std::string good = Answer(33, {SrvData(0, 0, 465, std::string("\1a\0", 3))});
    std::vector<net::SrvRecord> records;
    // Every prefix that stops short of the full answer must be refused, from one byte up to one
    // byte less than the whole.
    for (std::size_t cut = 1; cut < good.size(); ++cut)
        EXPECT_FALSE(net::ReadSrvAnswer(good.substr(0, cut), records)) << "cut at " << cut;
    std::vector<net::MxRecord> mx;
    // Two bytes cannot even hold a header.
    EXPECT_FALSE(net::ReadMxAnswer("\x01\x02", mx));
    // The record data starts with the preference 10 in two bytes, followed by the encoded name
    // mx.example.org.
    EXPECT_TRUE(net::ReadMxAnswer(Answer(15, {std::string("\0\12\2mx\7example\3org\0", 18)}), mx));
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_EQ(mx[0].host, "mx.example.org");
    EXPECT_EQ(mx[0].preference, 10);
}

} // namespace
