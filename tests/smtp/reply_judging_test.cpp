// How the client judges replies and what a refused or broken request leaves behind: a refusal
// must never complete as a success, and every failure must carry a text.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"
#include "support/client_probe.h"
#include "support/scripted_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::kGreeting;

namespace {

// A dialogue that opens with the greeting.
struct Session : testsupport::ClientDialogue {
    explicit Session(const std::string& script) : testsupport::ClientDialogue(kGreeting + script) {}
};

// A number that does not fit a reply number must not pass for one: read into 16 bits, 65536
// would be 0, a success. The Mail chain must stop at the step that got it.
TEST(ReplyJudging, OutOfRangeNumberRefusesEveryStepOfMail) {
    const std::string mail = "C: MAIL FROM:<a@x.test>\n";
    const std::string rcpt = "C: RCPT TO:<b@y.test>\n";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"MAIL", mail + "S: 65536 rejected\n"},
        {"RCPT", mail + "S: 250 ok\n" + rcpt + "S: 65536 rejected\n"},
        {"final dot", mail + "S: 250 ok\n" + rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nD:\n" +
                          "S: 65536 rejected\n"},
        {"too many digits", mail + "S: 2500 ok\n"},
        {"negative", mail + "S: -250 ok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.script);
        ASSERT_TRUE(s.Connect());
        s.client.SetFromName("a@x.test");
        s.client.SetRcptName({"b@y.test"});
        s.client.SetOwnHeaders(true);
        s.client.Mail();
        ASSERT_TRUE(s.probe.WaitDone(2));
        EXPECT_EQ(s.probe.done[1].code, kErrProtocol);
        EXPECT_EQ(s.client.RequestError(), kErrProtocol);
        // Nothing follows the refused step (the peer fails on any further line).
        s.client.Abort();
        EXPECT_THAT(s.peer.Finish(), IsEmpty());
    }
}

TEST(ReplyJudging, SixteenAcceptedCodesStillRefuseOthers) {
    const struct {
        const char* reply;
        int code;
        const char* error;
    } cases[] = {{"550 no", 550, "550 no"}, {"215 last", 0, ""}, {"200 first", 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Session s(std::string("C: NOOP\nS: ") + c.reply + "\n");
        ASSERT_TRUE(s.Connect());
        s.client.ExecuteCommand(
            TSmtpRequest::smtpCustom, "NOOP",
            {200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215});
        ASSERT_TRUE(s.probe.WaitDone(2));
        EXPECT_EQ(s.probe.done[1].code, c.code);
        EXPECT_EQ(s.client.RequestError(), c.code);
        EXPECT_EQ(s.client.ErrorMessage(), c.error);
    }
}

// A request that the server drops reports the drop, not what an earlier request was told.
TEST(ReplyJudging, EachRequestStartsWithoutTheLastError) {
    Session s("C: MAIL FROM:<a@x.test>\nS: 550 no such sender\nC: RSET\nX:\n");
    ASSERT_TRUE(s.Connect());
    s.client.SetFromName("a@x.test");
    s.client.MailFrom();
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(s.client.RequestError(), 550);
    s.client.Rset();
    ASSERT_TRUE(s.probe.WaitDone(3));
    EXPECT_EQ(s.probe.done[2].code, kErrConnectionClosed);
    EXPECT_EQ(s.client.RequestError(), kErrConnectionClosed);
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

TEST(ReplyJudging, EmptyReplyLineLeavesAText) {
    const struct {
        const char* name;
        std::string script;
        bool greeting;
    } cases[] = {
        {"greeting", "R: \\r\\n", true},
        {"command", std::string(kGreeting) + "C: NOOP\nR: \\r\\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ClientDialogue s(c.script);
        ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
        if (!c.greeting) {
            s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
            ASSERT_TRUE(s.probe.WaitDone(2));
        }
        EXPECT_EQ(s.client.RequestError(), kErrProtocol);
        EXPECT_EQ(s.client.ErrorMessage(), "500 SMTP Protocol Error (empty reply line)");
        EXPECT_THAT(s.probe.done.back().code, c.greeting ? kErrConnectionClosed : kErrProtocol);
    }
}

} // namespace
