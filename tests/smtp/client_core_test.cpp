// The client core against a scripted peer over real loopback sockets.

#include "smtp/client_core.h"
#include "support/client_dialogue.h"
#include "support/client_probe.h"
#include "support/loopback_listener.h"
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ClientDialogue;
using testsupport::ClientProbe;
using testsupport::kGreeting;
using testsupport::RunLoopUntil;
using testsupport::ScriptedPeer;

namespace {

// Each banner line reaches OnResponse and the display with a "< " prefix, but only the last line,
// which has no dash after the code, ends the Connect request, so exactly one completion and one
// "done" event follow.
TEST(ClientConnect, MultiLineGreetingEndsConnectOnceOnTheLastLine) {
    ClientDialogue s("S: 220-first\nS: 220-second\nS: 220 third\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    EXPECT_THAT(s.probe.responses, ElementsAre("220-first", "220-second", "220 third"));
    ASSERT_EQ(s.probe.done.size(), 1u);
    EXPECT_EQ(s.probe.done[0].rq, TSmtpRequest::smtpConnect);
    EXPECT_EQ(s.probe.done[0].code, 0);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_TRUE(s.client.IsConnected());
    EXPECT_THAT(s.probe.events, ElementsAre("connected 0", "done 0"));
    EXPECT_THAT(s.probe.display, ElementsAre("< 220-first", "< 220-second", "< 220 third"));
}

// A refused banner closes the socket first and then completes with 10004 instead of the reply
// code; the reply's 554 and its text are kept in RequestError and ErrorMessage.
TEST(ClientConnect, RefusedGreetingEndsWith10004AfterTheClose) {
    ClientDialogue s("S: 554 go away\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    EXPECT_THAT(s.probe.events, ElementsAre("closed 0", "done 10004"));
    EXPECT_EQ(s.client.RequestError(), 554);
    EXPECT_EQ(s.client.ErrorMessage(), "554 go away");
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

// The two codes differ here: the request completes with kErrConnectionClosed, while RequestError
// keeps kErrProtocol from judging the line without a number.
TEST(ClientConnect, GreetingWithoutNumberKeeps20600) {
    ClientDialogue s("S: hello there\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    EXPECT_EQ(s.probe.done.back().code, kErrConnectionClosed);
    EXPECT_EQ(s.client.RequestError(), kErrProtocol);
}

// Names under .invalid never resolve; the lookup gets 15000 ms, and any code from 11001 to 11004
// is accepted, since the resolver may report any of them.
TEST(ClientConnect, UnresolvableHostReportsTheLookupCode) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    client.SetHost("no-such-host.invalid");
    client.SetPort("25");
    client.Connect();
    ASSERT_TRUE(probe.WaitDone(1, 15000));
    const std::uint16_t code = probe.done[0].code;
    EXPECT_GE(code, 11001);
    EXPECT_LE(code, 11004);
    EXPECT_EQ(client.RequestError(), code);
    // The same lookup code appears in the connected, closed and done events, in that order.
    EXPECT_THAT(probe.events,
                ElementsAre("connected " + std::to_string(code), "closed " + std::to_string(code),
                            "done " + std::to_string(code)));
    EXPECT_THAT(client.ErrorMessage(), HasSubstr("(Winsock error #" + std::to_string(code) + ")"));
    EXPECT_EQ(client.ErrorMessage().rfind("500 ", 0), 0u);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

// A plain Connect to a port without a listener completes with the socket code 10061 while
// RequestError holds the generic 500; the message carries both.
TEST(ClientConnect, RefusedConnectionNamesTheCode) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    ASSERT_TRUE(probe.ConnectTo(std::to_string(testsupport::UnusedPort())));
    EXPECT_EQ(probe.done[0].code, 10061);
    EXPECT_EQ(client.RequestError(), 500);
    EXPECT_EQ(client.ErrorMessage(), "500 Connect error - Connection refused (#10061)");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

TEST(ClientConnect, BadSettingsFailCleanly) {
    // An empty host is refused at once and leaves the client usable.
    TCustomSmtpClient client;
    ClientProbe probe(client);
    client.SetHost("");
    // The throw comes before any request starts, so no completion is recorded and done[0] below
    // belongs to the bad port.
    EXPECT_THROW(client.Connect(), std::exception);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    EXPECT_FALSE(client.ErrorMessage().empty());

    // A port that is neither a number nor a service ends the request with a client-made error.
    client.SetHost("127.0.0.1");
    client.SetPort("no-such-service");
    client.Connect();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_NE(probe.done[0].code, 0);
    EXPECT_EQ(client.RequestError(), 500);
    EXPECT_EQ(client.ErrorMessage().rfind("500 ", 0), 0u);
    EXPECT_FALSE(client.IsConnected());
}

// Connect on a connected client raises with the same text as Open does.
TEST(ClientConnect, ConnectWhileConnectedRaises) {
    ClientDialogue s(kGreeting);
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    try {
        s.client.Connect();
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component already connected");
    }
}

// One command against a scripted reply: what the request ends with, and what OnResponse saw.
struct ReplyCase {
    const char* name;
    const char* reply; // script lines after the command
    int expectedCode;  // completion code
    int requestError;  // RequestError afterwards
    // Every line OnResponse saw for the command, in order; when the command is refused, the last
    // one is the expected ErrorMessage.
    std::vector<std::string> responses;
};

class CommandReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CommandReply, IsJudgedAgainstTheAcceptedCodes) {
    const ReplyCase& c = GetParam();
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\n" + c.reply);
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    // Drops the banner lines so only the NOOP reply is compared.
    s.probe.responses.clear();
    // {250} is the accepted set: any other code ends the request with that code, and a line
    // without a code ends it with kErrProtocol.
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(s.probe.WaitDone(2));
    RunLoopUntil([] { return false; }, 50); // a second end would show up now
    ASSERT_EQ(s.probe.done.size(), 2u);
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpCustom);
    EXPECT_EQ(s.probe.done[1].code, c.expectedCode);
    EXPECT_EQ(s.client.RequestError(), c.requestError);
    EXPECT_EQ(s.probe.responses, c.responses);
    if (c.requestError != 0)
        EXPECT_EQ(s.client.ErrorMessage(), c.responses.back().empty()
                                               ? "500 SMTP Protocol Error (empty reply line)"
                                               : c.responses.back());
    else
        EXPECT_EQ(s.client.ErrorMessage(), "");
}

// In the R: lines the escapes are written out; as the expected responses show, a bare LF still
// ends a line, a CR before the CRLF stays in the text, and blanks and a plus sign before the
// number stay in the response yet still parse as 250.
INSTANTIATE_TEST_SUITE_P(
    Replies, CommandReply,
    ::testing::Values(
        ReplyCase{"Accepted", "S: 250 ok\n", 0, 0, {"250 ok"}},
        ReplyCase{"ContinuationLines",
                  "S: 250-one\nS: 250-two\nS: 250 three\n",
                  0,
                  0,
                  {"250-one", "250-two", "250 three"}},
        ReplyCase{"CodeAlone", "S: 250\n", 0, 0, {"250"}},
        ReplyCase{"Refused", "S: 452 mailbox full\n", 452, 452, {"452 mailbox full"}},
        ReplyCase{
            "LettersOnly", "S: garbage reply\n", kErrProtocol, kErrProtocol, {"garbage reply"}},
        ReplyCase{"EmptyLine", "S: \n", kErrProtocol, kErrProtocol, {""}},
        ReplyCase{"BareLf", "R: 250 bare\\n\n", 0, 0, {"250 bare"}},
        ReplyCase{"LoneCrIsKept", "R: 250 odd\\r\\r\\n\n", 0, 0, {"250 odd\r"}},
        ReplyCase{"LeadingBlanksAndSign", "R:  +250 fine\\r\\n\n", 0, 0, {" +250 fine"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer waits 200 ms before replying, so the client is still waiting when the second
// ExecuteCommand raises; RSET is never sent, and the first request still ends with 0.
TEST(ClientCommand, ExecuteWhileBusyRaisesAndSendsNothing) {
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nW: 200\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_EQ(s.client.State(), TSmtpState::smtpWaitingResponse);
    try {
        s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "RSET", {250});
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component not ready");
    }
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(s.probe.done[1].code, 0);
    EXPECT_THAT(s.probe.commands, ElementsAre("NOOP"));
}

// Raises without starting a request, so state stays ready.
TEST(ClientCommand, NotConnectedRaises) {
    TCustomSmtpClient client;
    try {
        client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component not connected");
    }
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

// CRLF, a bare LF and a lone CR each throw before any byte is sent, and state stays ready after
// each throw, so every variant is tried on the same connection.
TEST(ClientCommand, LineBreakInACommandIsRefusedBeforeAnythingIsSent) {
    ClientDialogue s(kGreeting);
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    for (const char* bad : {"VRFY a\r\nRSET", "VRFY a\nRSET", "VRFY a\r"}) {
        EXPECT_THROW(s.client.ExecuteCommand(TSmtpRequest::smtpVrfy, bad, {250}), SmtpException);
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    }
    EXPECT_THAT(s.probe.commands, IsEmpty());
    // Abort closes the connection so Finish can show that the peer got no line at all.
    s.client.Abort();
    EXPECT_THAT(s.peer.Finish(), IsEmpty()); // the peer saw no line at all
}

// QUIT's 221 does not end the request: the client keeps waiting until the peer closes, which the
// script does 300 ms later, and only then ends it with 0; the two responses are the banner and the
// 221.
TEST(ClientCommand, QuitStaysOpenUntilTheServerCloses) {
    ClientDialogue s(std::string(kGreeting) + "C: QUIT\nS: 221 bye\nW: 300\nX:\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpQuit, "QUIT", {221});
    ASSERT_TRUE(RunLoopUntil([&] { return s.probe.responses.size() == 2; }));
    RunLoopUntil([] { return false; }, 100);
    EXPECT_EQ(s.probe.done.size(), 1u) << "QUIT ended before the close";
    EXPECT_EQ(s.client.State(), TSmtpState::smtpWaitingResponse);
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(s.probe.done[1].rq, TSmtpRequest::smtpQuit);
    EXPECT_EQ(s.probe.done[1].code, 0);
    EXPECT_EQ(s.client.RequestError(), 0);
}

// Even a refused QUIT ends with 0 when the server closes, while RequestError keeps the 500 from
// the judged reply.
TEST(ClientCommand, RefusedQuitStillEndsWithZeroAtTheClose) {
    ClientDialogue s(std::string(kGreeting) + "C: QUIT\nS: 500 what\nX:\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpQuit, "QUIT", {221});
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(s.probe.done[1].code, 0);
    EXPECT_EQ(s.client.RequestError(), 500);
}

TEST(ClientClose, ServerClosingDuringARequestIsAFailure) {
    // The request had no judged refusal yet: RequestError must not read as success.
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nX:\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(s.probe.WaitDone(2));
    // With no reply at all, both the completion code and RequestError are kErrConnectionClosed.
    EXPECT_EQ(s.probe.done[1].code, kErrConnectionClosed);
    EXPECT_EQ(s.client.RequestError(), kErrConnectionClosed);
    EXPECT_FALSE(s.client.ErrorMessage().empty());
    EXPECT_FALSE(s.client.IsConnected());
}

// The 250 ends the request first; the close that follows shows up only as a "closed 0" event and
// adds no second completion.
TEST(ClientClose, CloseRightAfterTheFinalReplyEndsTheRequestOnce) {
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nS: 250 ok\nX:\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(RunLoopUntil([&] { return !s.client.IsConnected(); }));
    RunLoopUntil([] { return false; }, 100);
    ASSERT_EQ(s.probe.done.size(), 2u);
    EXPECT_EQ(s.probe.done[1].code, 0);
    EXPECT_EQ(s.client.RequestError(), 0);
    EXPECT_EQ(s.probe.events.back(), "closed 0");
}

TEST(ClientClose, LineOverTheLimitEndsTheConnection) {
    // The line exceeds the client's line limit; the "250-" prefix marks a continuation, and the
    // 1000 ms wait keeps the peer from ending the reply or closing first.
    const std::string longLine = "R: 250-" + std::string(70 * 1024, 'A') + "\n";
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\n" + longLine + "W: 1000\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.probe.responses.clear();
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(s.probe.done[1].code, kErrConnectionClosed);
    EXPECT_EQ(s.client.RequestError(), kErrConnectionClosed);
    EXPECT_THAT(s.client.ErrorMessage(), HasSubstr("10040"));
    EXPECT_FALSE(s.client.IsConnected());
    // None of the overlong line reaches OnResponse.
    EXPECT_THAT(s.probe.responses, IsEmpty());
}

// A client whose request machinery a test can poke directly.
class OpenClient : public TCustomSmtpClient {
public:
    using TCustomSmtpClient::FinishRequest;
};

// FinishRequest is called twice in a row; only the first, 421, produces a completion, the second
// is ignored, and state is ready.
TEST(ClientRequest, TwoFinishRequestCallsGiveOneRequestDone) {
    testsupport::BasicClientDialogue<OpenClient> s(kGreeting);
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    s.client.FinishRequest(421);
    s.client.FinishRequest(0);
    RunLoopUntil([] { return false; }, 100);
    ASSERT_EQ(s.probe.done.size(), 2u);
    EXPECT_EQ(s.probe.done[1].code, 421);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
}

TEST(ClientRequest, RequestDoneRunsOutsideTheEventThatEndedIt) {
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nS: 250 ok\nC: RSET\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    // The next request may start from inside OnRequestDone, and State is ready before it runs.
    std::vector<TSmtpState> seen;
    // The probe's OnRequestDone handler is replaced, so this one records completions in probe.done
    // itself for WaitDone to count.
    s.client.OnRequestDone = [&](TCustomSmtpClient* c, TSmtpRequest rq, std::uint16_t code) {
        seen.push_back(c->State());
        s.probe.done.push_back({rq, code});
        if (rq == TSmtpRequest::smtpCustom)
            c->ExecuteCommand(TSmtpRequest::smtpRset, "RSET", {250});
    };
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(s.probe.WaitDone(3));
    EXPECT_EQ(s.probe.done[2].rq, TSmtpRequest::smtpRset);
    EXPECT_THAT(seen, ElementsAre(TSmtpState::smtpReady, TSmtpState::smtpReady));
    s.client.Abort();
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

// Abort in each state: the client ends ready and unconnected at once, a running request ends
// once with 10004 (a late lookup result or reply changes nothing), and the client can be used
// again.
TEST(ClientAbort, InEachStateEndsReadyAndTheRunningRequestOnce) {
    enum class Where { Idle, Lookup, Connecting, Banner, Reply };
    struct Case {
        const char* what;
        Where where;
        const char* errorMessage; // nullptr: not looked at
        const char* firstEvent;   // nullptr: not looked at
    };
    const Case cases[] = {
        {"idle", Where::Idle, nullptr, nullptr},
        {"during the lookup", Where::Lookup, nullptr, nullptr},
        {"while connecting", Where::Connecting, "500 Connection aborted", nullptr},
        {"while waiting for the banner", Where::Banner, nullptr, "closed 0"},
        {"while waiting for a reply", Where::Reply, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Banner delays the greeting by 2000 ms, so the client sits in smtpWaitingBanner; Reply
        // stalls after NOOP; the other cases only greet.
        ClientDialogue s(c.where == Where::Banner  ? "W: 2000\nS: 220 late\n"
                         : c.where == Where::Reply ? std::string(kGreeting) + "C: NOOP\nW: 2000\n"
                                                   : std::string(kGreeting));
        // Only the Connecting case aims at this listener instead of the peer; the test then
        // requires the client to still be in smtpConnecting 100 ms after the lookup has ended.
        testsupport::LoopbackListener full(testsupport::LoopbackListener::Kind::Full);
        s.client.SetHost("127.0.0.1");
        s.client.SetPort(c.where == Where::Connecting ? full.PortText() : s.peer.PortText());
        std::size_t requests = 0; // requests that ended before the abort
        switch (c.where) {
        case Where::Idle:
            break;
        case Where::Lookup:
            s.client.Connect();
            ASSERT_EQ(s.client.State(), TSmtpState::smtpDnsLookup);
            break;
        case Where::Connecting:
            s.client.Connect();
            ASSERT_TRUE(
                RunLoopUntil([&] { return s.client.State() != TSmtpState::smtpDnsLookup; }));
            RunLoopUntil([] { return false; }, 100);
            ASSERT_EQ(s.client.State(), TSmtpState::smtpConnecting);
            break;
        case Where::Banner:
            s.client.Connect();
            ASSERT_TRUE(
                RunLoopUntil([&] { return s.client.State() == TSmtpState::smtpWaitingBanner; }));
            break;
        case Where::Reply:
            ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
            // The Connect request has already ended, so one completion comes before the aborted
            // NOOP.
            requests = 1;
            s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
            break;
        }
        // Cleared so the idle case sees only the states the abort itself goes through.
        s.probe.states.clear();
        s.client.Abort();
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
        EXPECT_FALSE(s.client.IsConnected());
        RunLoopUntil([] { return false; }, 100); // late events must change nothing
        EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
        if (c.where == Where::Idle) {
            // An idle abort passes through smtpAbort back to smtpReady and ends no request.
            EXPECT_THAT(s.probe.states, ElementsAre(TSmtpState::smtpAbort, TSmtpState::smtpReady));
            EXPECT_THAT(s.probe.done, IsEmpty());
        } else {
            // Every other case ends exactly one running request, with kErrConnectionClosed.
            ASSERT_EQ(s.probe.done.size(), requests + 1);
            EXPECT_EQ(s.probe.done.back().code, kErrConnectionClosed);
            EXPECT_EQ(s.client.RequestError(), kErrConnectionClosed);
        }
        if (c.errorMessage) {
            EXPECT_EQ(s.client.ErrorMessage(), c.errorMessage);
        }
        if (c.firstEvent) {
            EXPECT_EQ(s.probe.events.front(), c.firstEvent);
        }

        // A fresh peer shows the client is usable again: a new Connect and a NOOP both end with 0.
        ScriptedPeer second(std::string(kGreeting) + "C: NOOP\nS: 250 again\n");
        ASSERT_TRUE(s.probe.ConnectTo(second.PortText()));
        EXPECT_EQ(s.probe.done.back().code, 0);
        const std::size_t before = s.probe.done.size();
        s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
        ASSERT_TRUE(s.probe.WaitDone(before + 1));
        EXPECT_EQ(s.probe.done.back().code, 0);
    }
}

// The client catches the exception from OnResponse and passes it to OnBgException with canClose
// already true; leaving it true closes the connection, so the NOOP ends with kErrConnectionClosed.
TEST(ClientFault, ExceptionFromAHandlerReachesOnBgExceptionAndAborts) {
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    std::string caught;
    s.client.OnBgException = [&](TCustomSmtpClient*, const std::exception& e, bool& canClose) {
        caught = e.what();
        EXPECT_TRUE(canClose);
    };
    s.client.OnResponse = [](TCustomSmtpClient*, const std::string&) {
        throw std::runtime_error("handler failed");
    };
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(s.probe.WaitDone(2));
    EXPECT_EQ(caught, "handler failed");
    EXPECT_EQ(s.probe.done[1].code, kErrConnectionClosed);
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
}

// Setting canClose to false keeps the connection open after OnRequestDone throws, and the client
// stays ready; the test waits only for the single fault.
TEST(ClientFault, CanCloseFalseKeepsTheConnection) {
    ClientDialogue s(std::string(kGreeting) + "C: NOOP\nS: 250 ok\n");
    ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
    int faults = 0;
    s.client.OnBgException = [&](TCustomSmtpClient*, const std::exception&, bool& canClose) {
        ++faults;
        canClose = false;
    };
    s.client.OnRequestDone = [](TCustomSmtpClient*, TSmtpRequest, std::uint16_t) {
        throw std::runtime_error("done handler failed");
    };
    s.client.ExecuteCommand(TSmtpRequest::smtpCustom, "NOOP", {250});
    ASSERT_TRUE(RunLoopUntil([&] { return faults == 1; }));
    EXPECT_TRUE(s.client.IsConnected());
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
}

// Leading blanks, tabs and a plus sign are skipped; a dash right after the number sets more; a
// value above 999 yields 0, including 4294967546, which is 2^32 + 250 and would read as 250 if
// wrapped to 32 bits.
TEST(ClientReplyCode, ParsesTheNumberAndTheContinuationMark) {
    struct {
        const char* line;
        int code;
        bool more;
    } cases[] = {{"250 ok", 250, false}, {"250-more", 250, true},  {"250", 250, false},
                 {"", 0, false},         {"abc", 0, false},        {" \t354 go", 354, false},
                 {"-12-x", 0, true},     {"+221 bye", 221, false}, {"999 x", 999, false},
                 {"1000 x", 0, false},   {"65536 x", 0, false},    {"4294967546 x", 0, false}};
    for (const auto& c : cases) {
        // more starts opposite to the expected value, so each case proves the function wrote it.
        bool more = !c.more;
        EXPECT_EQ(TCustomSmtpClient::ParseReplyCode(c.line, &more), c.code) << c.line;
        EXPECT_EQ(more, c.more) << c.line;
    }
}

} // namespace
