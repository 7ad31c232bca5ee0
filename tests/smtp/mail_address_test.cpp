// Addresses as the envelope and header carry them, with and without SMTPUTF8, and the client's
// verdict on all of a transaction's addresses, header fields included.

#include "smtp/client_core.h"
#include "smtp/headers.h"
#include "smtp/mail_address.h"
#include "support/client_dialogue.h"
#include "support/scripted_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Expected result of one address in wire form: ok exactly when problem is None.
struct FormCase {
    const char* name;
    std::string typed;
    bool smtpUtf8;
    std::string wire; // empty when refused
    AddressProblem problem;
};

class WireForm : public ::testing::TestWithParam<FormCase> {};

// A refused address must be named in the error text as "<typed>", so the user can see which one
// failed.
TEST_P(WireForm, Table) {
    const FormCase& c = GetParam();
    const MailAddressForm f = WireMailAddress(c.typed, c.smtpUtf8);
    EXPECT_EQ(f.ok, c.problem == AddressProblem::None) << f.error;
    EXPECT_EQ(f.wire, c.wire);
    EXPECT_EQ(f.problem, c.problem);
    if (!f.ok) {
        EXPECT_THAT(f.error, ::testing::HasSubstr("<" + c.typed + ">")) << "names the address";
    }
}

// Without SMTPUTF8, a non-ASCII domain becomes A-labels, and upper and lower case give the same
// A-label. With SMTPUTF8 it stays UTF-8, lower-cased. The split is at the last "@", and the local
// part is normalised to NFC. In the last case both parts are faulty and the domain's problem is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WireForm,
    ::testing::Values(
        // ASCII goes as it is, even where a converter would object.
        FormCase{"Ascii", "John.Smith@Example.COM", false, "John.Smith@Example.COM",
                 AddressProblem::None},
        FormCase{"AsciiOddDomain", "a@b_c..test", false, "a@b_c..test", AddressProblem::None},
        FormCase{"Empty", "", false, "", AddressProblem::None},
        FormCase{"DomainALabel", "ivan@пример.рф", false, "ivan@xn--e1afmkfd.xn--p1ai",
                 AddressProblem::None},
        FormCase{"DomainUpperCaseALabel", "ivan@ПРИМЕР.РФ", false, "ivan@xn--e1afmkfd.xn--p1ai",
                 AddressProblem::None},
        FormCase{"DomainUtf8", "ivan@ПРИМЕР.РФ", true, "ivan@пример.рф", AddressProblem::None},
        FormCase{"LastAtSplits", "\"a@b\"@пример.рф", false, "\"a@b\"@xn--e1afmkfd.xn--p1ai",
                 AddressProblem::None},
        FormCase{"LocalPartNfc", "пе\xCC\x88тр@example.test", true, "пётр@example.test",
                 AddressProblem::None},
        FormCase{"LocalPartNeedsSmtpUtf8", "иван@example.test", false, "",
                 AddressProblem::NeedsSmtpUtf8},
        FormCase{"LocalPartNotUtf8", "\xD0\xB8\xFF@example.test", true, "",
                 AddressProblem::InvalidText},
        FormCase{"EmptyLabel", "ivan@пример..рф", true, "", AddressProblem::InvalidDomain},
        FormCase{"DisallowedCodePoint", "ivan@при☺мер.рф", false, "",
                 AddressProblem::InvalidDomain},
        FormCase{"BadDomainBeforeLocalPart", "иван@пример..рф", false, "",
                 AddressProblem::InvalidDomain}),
    [](const auto& info) { return std::string(info.param.name); });

// Prefixes every script with the shared greeting, so each test writes only the exchange after it.
struct Dialogue : testsupport::ClientDialogue {
    explicit Dialogue(const std::string& script)
        : testsupport::ClientDialogue(testsupport::kGreeting + script) {}
};

// Header fields count too: a Cc that needs SMTPUTF8 asks for it, and goes in UTF-8.
TEST(AddressCheck, HeaderAddressesAskForSmtpUtf8AndGoInUtf8) {
    // Both envelope addresses are ASCII, yet MAIL FROM must carry SMTPUTF8 because the Cc
    // addresses need it.
    Dialogue s("C: EHLO client.test\nS: 250-peer\nS: 250 SMTPUTF8\n"
               "C: MAIL FROM:<ivan@example.test> SMTPUTF8\nS: 250 ok\n");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    s.client.SetFromName("ivan@example.test");
    s.client.SetRcptName({"petr@example.test"});
    s.client.SetHdrFrom("ivan@example.test");
    s.client.SetHdrCc("Маша <маша@пример.рф>, x@почта.рф");
    s.client.SetAllow8bitChars(false); // display names as encoded words, addresses raw
    EXPECT_EQ(s.Run(&TCustomSmtpClient::MailFrom), 0);
    EXPECT_TRUE(s.client.SmtpUtf8Requested());
    s.client.BuildHeaderLines();
    // The display name is written as an encoded word, while the addresses stay raw UTF-8 and the
    // items are joined by ','.
    EXPECT_THAT(s.client.HeaderList()->lines,
                Contains(AllOf(StartsWith("Cc: =?"), EndsWith("?= <маша@пример.рф>,x@почта.рф"))));
    EXPECT_THAT(s.End(), IsEmpty());
}

// The server offers only 8BITMIME, so a Reply-To with a non-ASCII local part is refused before
// anything is sent. LastAddressCheck holds the bare address without its display name, and the
// state stays smtpReady.
TEST(AddressCheck, HeaderAddressThatNeedsSmtpUtf8IsRefusedWithoutIt) {
    Dialogue s("C: EHLO client.test\nS: 250-peer\nS: 250 8BITMIME\n");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    s.client.SetFromName("ivan@example.test");
    s.client.SetRcptName({"petr@example.test"});
    s.client.SetHdrReplyTo("Маша <маша@example.test>");
    EXPECT_THROW(s.client.MailFrom(), SmtpException);
    EXPECT_EQ(s.client.LastAddressCheck().problem, AddressProblem::NeedsSmtpUtf8);
    EXPECT_EQ(s.client.LastAddressCheck().address, "маша@example.test");
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady) << "nothing started";
    EXPECT_THAT(s.End(), IsEmpty()) << "no MAIL FROM";
}

// HELO offers no extensions: an earlier EHLO's SMTPUTF8 does not carry over.
TEST(AddressCheck, HeloTakesSmtpUtf8Back) {
    Dialogue s("C: EHLO client.test\nS: 250-peer\nS: 250 SMTPUTF8\n"
               "C: HELO client.test\nS: 250 peer\n");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    EXPECT_TRUE(s.client.SmtpUtf8Advertised());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Helo), 0);
    // HELO clears what the earlier EHLO advertised. The non-ASCII envelope sender is then refused,
    // and MAIL FROM is never sent.
    EXPECT_FALSE(s.client.SmtpUtf8Advertised());
    s.client.SetFromName("иван@example.test");
    s.client.SetRcptName({"petr@example.test"});
    EXPECT_THROW(s.client.MailFrom(), SmtpException);
    EXPECT_THAT(s.End(), IsEmpty());
}

} // namespace
