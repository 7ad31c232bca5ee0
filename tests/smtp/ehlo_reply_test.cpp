// The EHLO reply parser: one table of replies, from the usual to the odd, with every fact read
// back; the mechanism cap, Has, and Clear on their own.

#include "smtp/ehlo_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using smtp::EhloExtensions;
using ::testing::ElementsAreArray;

namespace {

// Expected readings of one reply. The defaults mean nothing is offered, so a case written as {}
// expects every flag false, a size limit of 0 and no mechanisms. auth lists mechanisms
// upper-cased, once each, in the order they first appear.
struct Facts {
    bool startTls = false;
    bool size = false;
    std::int64_t sizeLimit = 0;
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool pipelining = false;
    std::vector<std::string> auth;
};

// lines are given to AddLine in this order, and name becomes the test's name suffix.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    Facts facts;
};

// The SIZE cases keep two facts apart: whether SIZE is offered, and whether its value is accepted.
// Trailing text, a trailing blank or a value above 32 bits (99999999999) still set Size() but
// leave SizeLimit() at 0. AUTH mechanisms are upper-cased and repeats are dropped, so "AUTH=LOGIN
// PLAIN" followed by "AUTH login CRAM-MD5" yields LOGIN, PLAIN, CRAM-MD5.
const Case kCases[] = {
    {"Usual",
     {"250-mail.test Hello", "250-PIPELINING", "250-SIZE 10240000", "250-8BITMIME", "250-SMTPUTF8",
      "250-AUTH PLAIN LOGIN", "250 STARTTLS"},
     {true, true, 10240000, true, true, true, {"PLAIN", "LOGIN"}}},
    {"LowerCase",
     {"250-mail.test", "250-pipelining", "250-size 2048", "250-8bitmime", "250-smtputf8",
      "250-auth login plain", "250 starttls"},
     {true, true, 2048, true, true, true, {"LOGIN", "PLAIN"}}},
    {"OldAuthFormAndRepeatedNames",
     {"250-mail.test", "250-AUTH=LOGIN PLAIN", "250 AUTH login CRAM-MD5"},
     {false, false, 0, false, false, false, {"LOGIN", "PLAIN", "CRAM-MD5"}}},
    {"NothingOffered", {"250 mail.test"}, {}},
    // The first line names the server, whatever it says; the client's keyword rules read it.
    {"FirstLineNamesTheServer",
     {"250-PIPELINING", "250 SMTPUTF8"},
     {false, false, 0, false, true, false, {}}},
    {"BareSize", {"250-mail.test", "250 SIZE"}, {false, true, 0, false, false, false, {}}},
    {"SizeAfterTab",
     {"250-mail.test", "250 SIZE\t300"},
     {false, true, 300, false, false, false, {}}},
    {"FirstSizeCounts",
     {"250-mail.test", "250-SIZE 100", "250 SIZE 200"},
     {false, true, 100, false, false, false, {}}},
    {"SizeWithTrailingText",
     {"250-mail.test", "250 SIZE 12x"},
     {false, true, 0, false, false, false, {}}},
    {"SizeBeyond32Bits",
     {"250-mail.test", "250 SIZE 99999999999"},
     {false, true, 0, false, false, false, {}}},
    {"SizeWithTrailingBlank",
     {"250-mail.test", "250 SIZE 500 "},
     {false, true, 0, false, false, false, {}}},
    // Keywords of the client's detectors match as a prefix of the line's text.
    {"KeywordPrefix",
     {"250-mail.test", "250-8BITMIMEX", "250 SIZEY"},
     {false, true, 0, true, false, false, {}}},
    {"StartTlsWithMore", {"250-mail.test", "250 STARTTLS NOW"}, {}},
    {"StartTlsAmidBlanksAndControls",
     {"250-mail.test", " 250 STARTTLS \r"},
     {true, false, 0, false, false, false, {}}},
    // Mechanisms are split at blanks; an '=' anywhere separates too, a tab after AUTH does not
    // open the list.
    {"AuthEqualsInsideAList",
     {"250-mail.test", "250 AUTH PLAIN=X\tLOGIN"},
     {false, false, 0, false, false, false, {"PLAIN", "X", "LOGIN"}}},
    {"AuthTabAfterKeyword", {"250-mail.test", "250 AUTH\tPLAIN LOGIN"}, {}},
    {"AuthTooShort", {"250-mail.test", "250 AUTH  "}, {}},
    {"AuthShortestName",
     {"250-mail.test", "250 AUTH X"},
     {false, false, 0, false, false, false, {"X"}}},
};

class EhloExtensionsTable : public ::testing::TestWithParam<Case> {};

// Each case starts from a new parser. Lines() must return the input unchanged, including the
// leading blank and trailing "\r" of StartTlsAmidBlanksAndControls, so the parser normalises only
// for matching.
TEST_P(EhloExtensionsTable, ReadsTheFacts) {
    const Case& c = GetParam();
    EhloExtensions reply;
    for (const std::string& line : c.lines)
        reply.AddLine(line);
    EXPECT_EQ(reply.StartTls(), c.facts.startTls);
    EXPECT_EQ(reply.Size(), c.facts.size);
    EXPECT_EQ(reply.SizeLimit(), c.facts.sizeLimit);
    EXPECT_EQ(reply.EightBitMime(), c.facts.eightBitMime);
    EXPECT_EQ(reply.SmtpUtf8(), c.facts.smtpUtf8);
    EXPECT_EQ(reply.Pipelining(), c.facts.pipelining);
    // ElementsAreArray is order-sensitive, so mechanisms must come back in first-seen order, not
    // sorted.
    EXPECT_THAT(reply.AuthMechanisms(), ElementsAreArray(c.facts.auth));
    EXPECT_THAT(reply.Lines(), ElementsAreArray(c.lines));
}

// gtest accepts only letters, digits and underscores in instance names, so each Case::name must be
// unique and use only those characters.
INSTANTIATE_TEST_SUITE_P(Replies, EhloExtensionsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EhloExtensions, KeepsTheFirstNamesAndTheKnownOnesPastTheCap) {
    EhloExtensions reply;
    reply.AddLine("250-mail.test");
    std::string line = "250-AUTH";
    std::vector<std::string> expected;
    // This builds one AUTH line of 70 names ("X-0" to "X-69"). Only the first kMaxAuthMechanisms
    // are expected, so the test exercises the cap only while that constant is below 70.
    for (int i = 0; i < 70; ++i) {
        line += " X-" + std::to_string(i);
        if (i < static_cast<int>(EhloExtensions::kMaxAuthMechanisms))
            expected.push_back("X-" + std::to_string(i));
    }
    reply.AddLine(line);
    // X-0 is already listed, and X-99 is new but past the cap, so neither is added. login and
    // plain are still kept past the cap, upper-cased and appended after the capped names.
    reply.AddLine("250 AUTH X-0 login X-99 plain");
    expected.push_back("LOGIN");
    expected.push_back("PLAIN");
    EXPECT_THAT(reply.AuthMechanisms(), ElementsAreArray(expected));
}

// Has compares the whole keyword of each extension line, ignoring case. "8BITMIMEX" does not
// satisfy "8BITMIME", unlike the prefix rule of the fact detectors. The first line (server name),
// argument words, the text after "=" and the empty string never match.
TEST(EhloExtensions, HasMatchesWholeKeywordsOfTheExtensionLines) {
    EhloExtensions reply;
    for (const char* line :
         {"250-mail.test", "250-X-Custom arg", "250-auth=login", "250 8BITMIMEX"})
        reply.AddLine(line);
    for (const char* keyword : {"X-CUSTOM", "x-custom", "AUTH"})
        EXPECT_TRUE(reply.Has(keyword)) << keyword;
    for (const char* keyword : {"X", "MAIL.TEST", "ARG", "8BITMIME", "LOGIN", ""})
        EXPECT_FALSE(reply.Has(keyword)) << keyword;
}

// After Clear, "SIZE 5" yields 5 instead of the earlier 100. This shows the first-SIZE-counts rule
// starts over along with the flags, the mechanisms and the stored lines.
TEST(EhloExtensions, ClearForgetsTheLastReply) {
    EhloExtensions reply;
    for (const char* line : {"250-mail.test", "250-SIZE 100", "250-8BITMIME", "250-PIPELINING",
                             "250-AUTH PLAIN", "250 STARTTLS"})
        reply.AddLine(line);
    reply.Clear();
    reply.AddLine("250-other.test");
    reply.AddLine("250 SIZE 5");
    EXPECT_FALSE(reply.StartTls());
    EXPECT_FALSE(reply.EightBitMime());
    EXPECT_FALSE(reply.Pipelining());
    EXPECT_TRUE(reply.AuthMechanisms().empty());
    EXPECT_EQ(reply.SizeLimit(), 5);
    EXPECT_THAT(reply.Lines(), ElementsAreArray({"250-other.test", "250 SIZE 5"}));
}

} // namespace
