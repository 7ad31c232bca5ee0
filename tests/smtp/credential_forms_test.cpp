// The secret's wire forms and their masking: the forms are the Base64 the client really sends
// (checked against messages written out by hand), in an order where a longer form goes before
// the secret inside it, and masking ends on a text the mask itself matches.

#include "mime/encodings.h"
#include "smtp/credential_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

using mime::Base64Encode;

const std::string kLogin = "ivan,x@example.org";

TEST(CredentialForms, TheMessagesAreTheOnesSent) {
    EXPECT_EQ(smtp::PlainMessage("u", "p"), std::string("\0u\0p", 4));
    EXPECT_EQ(smtp::LoginUserLine("u"), "dQ==");
    EXPECT_EQ(smtp::LoginPasswordLine("p"), "cA==");
    EXPECT_EQ(smtp::XOAuth2Message(kLogin, "tok-1"), "user=ivan,x@example.org\x01"
                                                     "auth=Bearer tok-1\x01\x01");
    // Host only when given, port only when it is a number.
    EXPECT_EQ(smtp::OAuthBearerMessage(kLogin, "tok-1", "mail.test", "587"),
              "n,a=ivan=2Cx@example.org,\x01host=mail.test\x01"
              "port=587\x01"
              "auth=Bearer tok-1\x01\x01");
    EXPECT_EQ(smtp::OAuthBearerMessage("", "tok-1", "", "smtp"), "n,,\x01"
                                                                 "auth=Bearer tok-1\x01\x01");
}

TEST(CredentialForms, EveryFormOfTokenThenPassword) {
    EXPECT_THAT(
        smtp::SecretWireForms(kLogin, "pw", "tok-1", "mail.test", "587"),
        ElementsAre(Base64Encode(smtp::XOAuth2Message(kLogin, "tok-1")),
                    Base64Encode(smtp::OAuthBearerMessage(kLogin, "tok-1", "mail.test", "587")),
                    Base64Encode("tok-1"), "tok-1", Base64Encode(smtp::PlainMessage(kLogin, "pw")),
                    Base64Encode(kLogin + std::string(1, '\0') + "pw"), Base64Encode("pw"), "pw"));
    EXPECT_THAT(smtp::SecretWireForms(kLogin, "", "", "mail.test", "587"), ElementsAre());
    EXPECT_EQ(smtp::SecretWireForms(kLogin, "pw", "", "h", "1").size(), 4u);
    EXPECT_EQ(smtp::SecretWireForms(kLogin, "", "tok-1", "h", "1").size(), 4u);
}

TEST(CredentialForms, MaskingReplacesEveryOccurrenceInOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> forms;
        std::string masked;
    };
    const Case cases[] = {
        {"pwpw x pw", {"pw"}, "******** x ****"},
        // The longer form goes first, so it is not left half visible.
        {"< cHc= >", {"cHc=", "pw"}, "< **** >"},
        {"nothing here", {"pw", ""}, "nothing here"},
        // A form the mask contains: the search goes on after each mask, so it ends.
        {"a**b**", {"**"}, "a****b****"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(smtp::MaskForms(c.text, c.forms), c.masked) << c.text;
    EXPECT_EQ(smtp::MaskForms("AUTH PLAIN secret", {"secret"}, "********"), "AUTH PLAIN ********");
}

} // namespace
