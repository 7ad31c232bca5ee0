// The Open and Mail chains against a scripted peer: one request for several commands, the EHLO
// fall-back, failing and raising steps, and an abort in the middle.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ClientProbe;
using testsupport::kGreeting;
using testsupport::RunLoopUntil;
using testsupport::ScriptedPeer;

namespace {

// A client aimed at the peer, for the chains that open the connection themselves.
struct Session : testsupport::ClientDialogue {
    // Host and port are set here because the Open chain resolves and connects by itself, whereas
    // the Mail tests connect through the dialogue's Connect helper.
    explicit Session(const std::string& script) : testsupport::ClientDialogue(script) {
        client.SetHost("127.0.0.1");
        client.SetPort(peer.PortText());
    }
    // Waits for the chain to end and for a second end that must not come.
    bool WaitChain(std::size_t n = 1) { return probe.WaitDone(n) && probe.NoMoreDone(n, 50); }
};

// With the default auth type the chain greets with HELO only, so the script holds that one command
// after the banner; End() must then come back empty.
TEST(OpenChain, WithoutAuthenticationSendsHeloOnly) {
    Session s(std::string(kGreeting) + "C: HELO client.test\nS: 250 hello\n");
    s.client.Open();
    ASSERT_TRUE(s.WaitChain());
    // One Open request covers the banner and HELO, so done[0] is its only completion, and
    // WaitChain has checked that no second one follows within 50 ms.
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.probe.done[0].code, 0);
    EXPECT_EQ(s.client.RequestError(), 0);
    // ActiveRequest still names the Open request after the chain has ended.
    EXPECT_EQ(s.client.ActiveRequest(), TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_THAT(s.probe.commands, ElementsAre("HELO client.test"));
    // Between the steps the client was ready for the next command without ending the request.
    EXPECT_THAT(s.probe.states, ::testing::Contains(TSmtpState::smtpInternalReady));
    EXPECT_THAT(s.End(), IsEmpty());
}

// An auth type makes the chain open with EHLO; the 502 makes it retry with HELO, and because ESMTP
// was not accepted no AUTH step runs, so the request still ends with 0.
TEST(OpenChain, RefusedEhloFallsBackToHeloAndSkipsAuthentication) {
    Session s(std::string(kGreeting) +
              "C: EHLO client.test\nS: 502 no ESMTP here\nC: HELO client.test\nS: 250 hi\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthPlain);
    s.client.Open();
    ASSERT_TRUE(s.WaitChain());
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.probe.done[0].code, 0);
    // The refused EHLO's text stays in ErrorMessage although the request succeeded, so the
    // completion code, not an empty ErrorMessage, tells success here.
    EXPECT_EQ(s.client.ErrorMessage(), "502 no ESMTP here");
    EXPECT_FALSE(s.client.EsmtpAccepted());
    EXPECT_THAT(s.probe.commands, ElementsAre("EHLO client.test", "HELO client.test"));
    EXPECT_THAT(s.End(), IsEmpty());
}

TEST(OpenChain, RefusedFallBackEndsWithTheHeloCode) {
    Session s(std::string(kGreeting) +
              "C: EHLO client.test\nS: 502 no\nC: HELO client.test\nS: 501 bad name\n");
    s.client.SetAuthType(TSmtpAuthType::smtpAuthLogin);
    s.client.Open();
    ASSERT_TRUE(s.WaitChain());
    // The completion code comes from the last refused step, HELO's 501, not from EHLO's 502.
    EXPECT_EQ(s.probe.done[0].code, 501);
    EXPECT_EQ(s.client.ErrorMessage(), "502 no") << "the first error text is kept";
    EXPECT_THAT(s.End(), IsEmpty());
}

// A banner outside the accepted codes ends the Open chain at once with the banner's own code, 554,
// before any command is sent.
TEST(OpenChain, RefusedGreetingEndsTheChainWithItsCode) {
    Session s("S: 554 not today\n");
    s.client.Open();
    ASSERT_TRUE(s.WaitChain());
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.probe.done[0].code, 554);
    EXPECT_THAT(s.probe.commands, IsEmpty());
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

// No peer is started: UnusedPort gives a port without a listener, so the chain's connect step
// fails.
TEST(OpenChain, RefusedConnectionEndsWithTheClientCode) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    client.SetHost("127.0.0.1");
    client.SetPort(std::to_string(testsupport::UnusedPort()));
    client.Open();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].rq, TSmtpRequest::smtpOpen);
    // A plain Connect request against such a port completes with the socket code 10061 (see
    // RefusedConnectionNamesTheCode); the Open chain instead completes with 500, and the socket
    // code appears only in the text.
    EXPECT_EQ(probe.done[0].code, 500);
    EXPECT_EQ(client.ErrorMessage(), "500 Connect error - Connection refused (#10061)");
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

// Open on a connected client throws synchronously instead of ending a request, so state stays
// ready and ActiveRequest still names the finished Connect.
TEST(OpenChain, WhileConnectedRaisesAndChangesNothing) {
    Session s(kGreeting);
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    try {
        s.client.Open();
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component already connected");
    }
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_EQ(s.client.ActiveRequest(), TSmtpRequest::smtpConnect);
    EXPECT_THAT(s.End(), IsEmpty());
}

// A connected session for the Mail chain.
struct MailSession : Session {
    // kGreeting is put before each Mail script so that Connect consumes the banner; the scripts
    // show that MAIL FROM carries only the address in angle brackets, without the display name.
    explicit MailSession(const std::string& script) : Session(kGreeting + script) {
        client.SetFromName("Sender <from@x.org>");
        client.SetRcptName({"to@x.org"});
    }
};

// Connect produced done[0], so the Mail chain's completion is done[1] and WaitChain(2) waits for
// both; after the 550 no RCPT or DATA line is sent.
TEST(MailChain, RefusedMailFromEndsWithItsCodeAndSendsNothingMore) {
    MailSession s("C: MAIL FROM:<from@x.org>\nS: 550 sender rejected\n");
    ASSERT_TRUE(s.Connect());
    s.client.Mail();
    ASSERT_TRUE(s.WaitChain(2));
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(s.probe.done[1].code, 550);
    EXPECT_EQ(s.client.RequestError(), 550);
    EXPECT_EQ(s.client.ErrorMessage(), "550 sender rejected");
    EXPECT_THAT(s.probe.commands, ElementsAre("MAIL FROM:<from@x.org>"));
    EXPECT_THAT(s.End(), IsEmpty());
}

// A refused RCPT ends the chain with its code, 551, and the script has no DATA line for the client
// to send.
TEST(MailChain, RefusedRecipientEndsBeforeData) {
    MailSession s("C: MAIL FROM:<from@x.org>\nS: 250 ok\nC: RCPT TO:<to@x.org>\nS: 551 gone\n");
    ASSERT_TRUE(s.Connect());
    s.client.Mail();
    ASSERT_TRUE(s.WaitChain(2));
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(s.probe.done[1].code, 551);
    EXPECT_THAT(s.End(), IsEmpty());
}

// Every step before DATA is accepted, so the chain's code is DATA's own 554.
TEST(MailChain, RefusedDataEndsWithItsCode) {
    MailSession s("C: MAIL FROM:<from@x.org>\nS: 250 ok\nC: RCPT TO:<to@x.org>\nS: 250 ok\n"
                  "C: DATA\nS: 554 no thanks\n");
    ASSERT_TRUE(s.Connect());
    s.client.Mail();
    ASSERT_TRUE(s.WaitChain(2));
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(s.probe.done[1].code, 554);
    EXPECT_THAT(s.End(), IsEmpty());
}

// Rset ends as done[1] and leaves its 421 text; starting Mail clears that text, so afterwards
// ErrorMessage holds only the Mail chain's refusal, and the chain is done[2], hence WaitChain(3).
TEST(MailChain, StartEmptiesTheEarlierErrorText) {
    MailSession s("C: RSET\nS: 421 earlier trouble\nC: MAIL FROM:<from@x.org>\nS: 552 later\n");
    ASSERT_TRUE(s.Connect());
    s.client.Rset();
    ASSERT_TRUE(s.probe.WaitDone(2));
    ASSERT_EQ(s.client.ErrorMessage(), "421 earlier trouble");
    s.client.Mail();
    ASSERT_TRUE(s.WaitChain(3));
    EXPECT_EQ(s.client.ErrorMessage(), "552 later");
    EXPECT_THAT(s.End(), IsEmpty());
}

// A step that raises ends the chain with 500 and a text naming the exception.
struct RaisingCase {
    // Becomes the test name through the naming lambda of the instantiation.
    const char* name;
    // When false, Mail runs on an unconnected client and the script check at the end is skipped.
    bool connect;
    std::string script;
    // Replaces the single recipient that MailSession sets.
    std::vector<std::string> rcpt;
    // The whole expected ErrorMessage: the 500 prefix, the exception type and its text in quotes.
    std::string message;
};

class RaisingStep : public ::testing::TestWithParam<RaisingCase> {};

TEST_P(RaisingStep, EndsTheChainWith500) {
    const RaisingCase& c = GetParam();
    MailSession s(c.script);
    if (c.connect) {
        ASSERT_TRUE(s.Connect());
    }
    // One completion exists if Connect ran and none otherwise, so the Mail chain's completion is
    // always the next one.
    const std::size_t before = s.probe.done.size();
    s.client.SetRcptName(c.rcpt);
    s.client.Mail();
    // Even a step that raises, including one on an unconnected client, ends the request
    // asynchronously with 500 instead of throwing out of Mail(), unlike ExecuteCommand.
    ASSERT_TRUE(s.WaitChain(before + 1));
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpMail);
    EXPECT_EQ(s.probe.done.back().code, 500);
    EXPECT_EQ(s.client.RequestError(), 500);
    EXPECT_EQ(s.client.ErrorMessage(), c.message);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    if (c.connect) {
        EXPECT_THAT(s.End(), IsEmpty());
    }
}

// Every script is empty because each recipient check fails before MAIL FROM; the index in the
// message is the recipient's position, [1] for the second entry; the NUL case passes an explicit
// length so the embedded NUL and the text after it stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Steps, RaisingStep,
    ::testing::Values(
        RaisingCase{"NotConnected",
                    false,
                    "",
                    {"to@x.org"},
                    "500 Internal client error SmtpException: \"SMTP component not connected\""},
        // Refused before MAIL FROM: a transaction left open would wait on the server.
        RaisingCase{
            "InjectedRecipient",
            true,
            "",
            {"to@x.org", "cc@x.org\r\nRSET"},
            "500 Internal client error SmtpException: \"RcptName[1] must not contain CR or LF\""},
        RaisingCase{
            "RecipientWithNul",
            true,
            "",
            {std::string("to@x.org\0.evil", 15)},
            "500 Internal client error SmtpException: \"RcptName[0] must not contain NUL\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Abort while a step waits for its reply.
struct AbortCase {
    const char* name;
    // smtpAuthNone makes the chain start with HELO, smtpAuthPlain with EHLO.
    TSmtpAuthType auth;
    // The one line the peer expects before it stalls.
    const char* command;
};

class AbortInChain : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortInChain, EndsWith426AndSendsNothingMore) {
    const AbortCase& c = GetParam();
    // The "W: 3000" line makes the peer stall after reading the command, so the step is still
    // waiting for its reply when Abort comes.
    Session s(std::string(kGreeting) + "C: " + c.command + "\nW: 3000\n");
    s.client.SetAuthType(c.auth);
    s.client.Open();
    ASSERT_TRUE(RunLoopUntil([&] { return s.probe.commands.size() == 1; }));
    ASSERT_EQ(s.client.State(), TSmtpState::smtpWaitingResponse);
    // Abort makes the state ready synchronously, but the 426 completion arrives later, which
    // WaitChain waits for.
    s.client.Abort();
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    ASSERT_TRUE(s.WaitChain());
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.probe.done[0].code, 426);
    EXPECT_EQ(s.client.RequestError(), 426);
    EXPECT_EQ(s.client.ErrorMessage(), "426 Operation aborted.");
    EXPECT_THAT(s.probe.commands, ElementsAre(c.command)); // no HELO fall-back after an abort
    // The abort also drops the connection.
    EXPECT_FALSE(s.client.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AbortInChain,
    ::testing::Values(AbortCase{"DuringHelo", TSmtpAuthType::smtpAuthNone, "HELO client.test"},
                      AbortCase{"DuringEhlo", TSmtpAuthType::smtpAuthPlain, "EHLO client.test"}),
    [](const auto& info) { return std::string(info.param.name); });

// Right after Open returns, the client is still in its lookup state, so Abort lands before any
// socket exists; the chain still ends once with 426 and sends no command.
TEST(Chains, AbortBeforeTheConnectionExistsEndsTheChain) {
    Session s(kGreeting);
    s.client.Open();
    ASSERT_EQ(s.client.State(), TSmtpState::smtpDnsLookup);
    s.client.Abort();
    ASSERT_TRUE(s.WaitChain());
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpOpen);
    EXPECT_EQ(s.probe.done[0].code, 426);
    EXPECT_EQ(s.client.ErrorMessage(), "426 Operation aborted.");
    EXPECT_THAT(s.probe.commands, IsEmpty());
}

TEST(Chains, ClientIsReusableAfterAnAbortedChain) {
    Session s(std::string(kGreeting) + "C: HELO client.test\nW: 3000\n");
    s.client.Open();
    ASSERT_TRUE(RunLoopUntil([&] { return s.probe.commands.size() == 1; }));
    s.client.Abort();
    ASSERT_TRUE(s.WaitChain());

    // A second peer shows the aborted chain left nothing behind: the Connect ends as done[1] with
    // 0, then Rset as done[2] with 0.
    ScriptedPeer second(std::string(kGreeting) + "C: RSET\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(second.PortText()));
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpConnect);
    EXPECT_EQ(s.probe.done[1].code, 0);
    s.client.Rset();
    ASSERT_TRUE(s.probe.WaitDone(3));
    EXPECT_EQ(s.probe.done[2].rq, TSmtpRequest::smtpRset);
    EXPECT_EQ(s.probe.done[2].code, 0);
    // The connection is closed before second.Finish is checked.
    s.client.Abort();
    EXPECT_THAT(second.Finish(), IsEmpty());
}

} // namespace
