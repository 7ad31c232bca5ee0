// A caller that changes MailMessage while its text is on the way (preparing the next message
// from a data-sent event) must not change the message under way: its encoding was chosen for
// the text it started with, and a mix of two texts would reach the recipient as one.
#include "message_session.h"
#include "smtp/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using ::testing::IsEmpty;

namespace {

struct Edit {
    const char* name;
    void (*apply)(TSmtpCli&);
};

void PrintTo(const Edit& e, std::ostream* os) {
    *os << e.name;
}

const Edit kEdits[] = {
    {"Assigned", [](TSmtpCli& c) { c.SetMailMessage({"next message, 8-bit: \xe9"}); }},
    {"Cleared", [](TSmtpCli& c) { c.MailMessageList().clear(); }},
    {"LineChanged", [](TSmtpCli& c) { c.MailMessageList()[2] = "changed \xe9"; }},
    {"LineAdded", [](TSmtpCli& c) { c.MailMessageList().push_back("added"); }},
};

class MailMessageEdit : public ::testing::TestWithParam<Edit> {};

TEST_P(MailMessageEdit, MessageUnderWayKeepsItsText) {
    msgtest::FixedSources fixed;
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    std::vector<std::string> text;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        text.push_back(".line " + std::to_string(i));
        expected += "." + text.back() + "\r\n";
    }
    c.SetMailMessage(text);
    testsupport::ScriptedPeer peer("S: 220 ready\nC: DATA\nS: 354 go ahead\nD:\nS: 250 ok\n");
    testsupport::ClientProbe probe(c);
    ASSERT_TRUE(probe.ConnectTo(peer.PortText()));
    bool edited = false;
    c.OnMessageDataSent = [&](TCustomSmtpClient*, int) {
        if (!edited) {
            edited = true;
            GetParam().apply(c);
        }
    };
    c.Data();
    probe.WaitDone(2, 20000);
    c.Abort();
    ASSERT_THAT(peer.Finish(), IsEmpty());
    ASSERT_TRUE(edited);
    ASSERT_EQ(probe.done.size(), 2u);
    EXPECT_EQ(probe.done[1].code, 0);
    EXPECT_TRUE(msgtest::BodyOf(peer.Data()) == expected) << msgtest::BodyOf(peer.Data()).size();
}

INSTANTIATE_TEST_SUITE_P(Cases, MailMessageEdit, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
