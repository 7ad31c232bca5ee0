// Session commands against a scripted peer, and the address utilities.

#include "smtp/body.h"
#include "smtp/client_core.h"
#include "support/client_dialogue.h"
#include "support/client_probe.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <cstdio>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::ClientProbe;
using testsupport::kGreeting;
using testsupport::RunLoopUntil;

namespace {

// Every script starts with the shared greeting, so each test lists only its own exchange.
struct Session : testsupport::ClientDialogue {
    explicit Session(const std::string& script) : testsupport::ClientDialogue(kGreeting + script) {}
};

// --- EHLO and HELO --------------------------------------------------------------------------

struct EhloCase {
    const char* name;
    // The EHLO reply lines as the peer sends them.
    std::vector<std::string> reply;
    // What the client is expected to conclude about SIZE from those lines.
    bool sizeAdvertised;
    std::int64_t serverMaxSize;
};

class EhloCapabilities : public ::testing::TestWithParam<EhloCase> {};

TEST_P(EhloCapabilities, SizeIsReadFromTheReplyLines) {
    const EhloCase& c = GetParam();
    std::string script = "C: EHLO client.test\n";
    // Each reply line becomes a server line that follows the EHLO the client must send.
    for (const auto& line : c.reply)
        script += "S: " + line + "\n";
    Session s(script);
    ASSERT_TRUE(s.Connect());
    // Run returns the request's completion code. Tests compare it with 0 for success or with the
    // server's reply code.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpEhlo);
    EXPECT_TRUE(s.client.EsmtpAccepted());
    EXPECT_EQ(s.client.SizeAdvertised(), c.sizeAdvertised);
    EXPECT_EQ(s.client.ServerMaxSize(), c.serverMaxSize);
    EXPECT_THAT(s.End(), IsEmpty());
}

// The table expects the following. SIZE is matched in any letter case, only as the first word
// after the code, so "XSIZE" does not count. The first SIZE line wins. A bare SIZE, a non-number
// or a value past 32 bits (99999999999 is above 4294967295) is still advertised, but with a
// maximum of 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, EhloCapabilities,
    ::testing::Values(
        EhloCase{"SizeWithNumber", {"250-peer", "250-SIZE 512", "250 PIPELINING"}, true, 512},
        EhloCase{"SizeOnTheFinalLine", {"250-peer", "250 SIZE 35882577"}, true, 35882577},
        EhloCase{"BareSize", {"250-peer", "250-SIZE", "250 8BITMIME"}, true, 0},
        EhloCase{"KeywordIgnoresCase", {"250-peer", "250-size 512", "250 OK"}, true, 512},
        EhloCase{"NoSizeLine", {"250-peer", "250-PIPELINING", "250 8BITMIME"}, false, 0},
        EhloCase{"SizeElsewhereInTheLine", {"250-peer", "250-XSIZE 1", "250 OK"}, false, 0},
        EhloCase{"FirstSizeLineWins", {"250-SIZE 1000", "250 SIZE 2000"}, true, 1000},
        EhloCase{"NotANumber", {"250-peer", "250 SIZE lots"}, true, 0},
        EhloCase{"BeyondThirtyTwoBits", {"250-peer", "250 SIZE 99999999999"}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ehlo, RefusedEndsWithTheCodeAndDoesNotFallBack) {
    Session s("C: EHLO client.test\nS: 502 not implemented\n");
    ASSERT_TRUE(s.Connect());
    // A refused EHLO ends the request with the server's code.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 502);
    EXPECT_FALSE(s.client.EsmtpAccepted());
    EXPECT_EQ(s.client.ErrorMessage(), "502 not implemented");
    EXPECT_THAT(s.End(), IsEmpty()); // no HELO after it
}

TEST(Helo, ForgetsWhatAnEarlierEhloAdvertised) {
    Session s("C: EHLO client.test\nS: 250-peer\nS: 250 SIZE 512\n"
              "C: HELO client.test\nS: 250 peer\n");
    ASSERT_TRUE(s.Connect());
    ASSERT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    ASSERT_TRUE(s.client.SizeAdvertised());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Helo), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpHelo);
    // HELO clears the SIZE facts taken from the earlier EHLO.
    EXPECT_FALSE(s.client.SizeAdvertised());
    EXPECT_EQ(s.client.ServerMaxSize(), 0);
    EXPECT_TRUE(s.client.EsmtpAccepted()) << "HELO leaves the ESMTP flag alone";
    EXPECT_THAT(s.End(), IsEmpty());
}

TEST(SignOn, SpacesBecomeUnderscoresInHeloAndEhlo) {
    // An empty SignOn sends the local host name, so the script needs that name.
    const std::string host = TWSocket::LocalHostName();
    ASSERT_FALSE(host.empty());
    Session s("C: HELO my_own_host\nS: 250 ok\nC: EHLO my_own_host\nS: 250 ok\n"
              "C: HELO " +
              host + "\nS: 250 ok\n");
    ASSERT_TRUE(s.Connect());
    // "my own host" goes out as "my_own_host" in both HELO and EHLO.
    s.client.SetSignOn("my own host");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Helo), 0);
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Ehlo), 0);
    s.client.SetSignOn("");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Helo), 0);
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- envelope -------------------------------------------------------------------------------

TEST(MailFrom, SendsTheAddressAloneBetweenBrackets) {
    Session s("C: MAIL FROM:<john@example.org>\nS: 250 ok\n"
              "C: MAIL FROM:<bare@example.org>\nS: 250 ok\n"
              "C: MAIL FROM:<>\nS: 250 ok\n"
              "C: MAIL FROM:<john@example.org> SIZE=0\nS: 250 ok\n");
    ASSERT_TRUE(s.Connect());
    // The display name is dropped, and only the address goes between the brackets.
    s.client.SetFromName("John Smith <john@example.org>");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::MailFrom), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpMailFrom);
    s.client.SetFromName("bare@example.org");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::MailFrom), 0);
    // An empty FromName sends the null sender "<>".
    s.client.SetFromName("");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::MailFrom), 0);
    // Without a count beforehand the size is 0; the client does not look at what EHLO said.
    s.client.SetFromName("john@example.org (John Smith)");
    EXPECT_EQ(s.Run(&TCustomSmtpClient::MailFromSize), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpMailFromSIZE);
    EXPECT_THAT(s.End(), IsEmpty());
}

// RFC 6152: a message with 8-bit data says so, to a server that offered 8BITMIME.
TEST(MailFrom, AnnouncesEightBitDataToAServerThatOffersIt) {
    // Bytes with the high bit set, used below as subject, message text and attachment name.
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    testsupport::TempDir dir;
    // The 8-bit bytes are only in the file name; its content is a plain "x".
    const std::string eightBitName = dir.Write(cyrillic + ".txt", "x");
    const struct {
        const char* name;
        const char* offer; // the last EHLO line
        std::function<void(TSmtpCli&)> set;
        bool announced;
    } cases[] = {
        {"8-bit subject", "8BITMIME", [&](TSmtpCli& c) { c.SetHdrSubject(cyrillic); }, true},
        {"8-bit text, keyword in lower case", "8bitmime",
         [&](TSmtpCli& c) { c.SetMailMessage({cyrillic}); }, true},
        {"8-bit attachment name", "8BITMIME", [&](TSmtpCli& c) { c.SetEmailFiles({eightBitName}); },
         true},
        {"ASCII only", "8BITMIME", [](TSmtpCli& c) { c.SetHdrSubject("plain"); }, false},
        {"not offered", "PIPELINING", [&](TSmtpCli& c) { c.SetHdrSubject(cyrillic); }, false},
        {"8-bit characters not allowed", "8BITMIME",
         [&](TSmtpCli& c) {
             // With 8-bit characters not allowed, BODY=8BITMIME is left off even though the
             // subject and the text hold such bytes.
             c.SetAllow8bitChars(false);
             c.SetHdrSubject(cyrillic);
             c.SetMailMessage({cyrillic});
         },
         false},
        {"quoted-printable text", "8BITMIME",
         [&](TSmtpCli& c) {
             // With quoted-printable as the default encoding, the case expects no announcement for
             // 8-bit text.
             c.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEncQuotedPrintable);
             c.SetMailMessage({cyrillic});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When announced, BODY=8BITMIME follows the address in both MAIL FROM and MAIL FROM with
        // SIZE.
        const std::string body = c.announced ? " BODY=8BITMIME" : "";
        // Each case gets its own peer and client, so settings from one case never carry into the
        // next.
        testsupport::BasicClientDialogue<TSmtpCli> s(
            std::string(kGreeting) + "C: EHLO client.test\nS: 250-peer\nS: 250 " + c.offer +
            "\nC: MAIL FROM:<a@x.test>" + body + "\nS: 250 ok\nC: MAIL FROM:<a@x.test> SIZE=0" +
            body + "\nS: 250 ok\n");
        s.client.SetFromName("a@x.test");
        // The case's settings are applied before connecting.
        c.set(s.client);
        ASSERT_TRUE(s.probe.ConnectTo(s.peer.PortText()));
        // The three requests run in order on one connection, and each is waited for before the
        // next starts.
        for (auto op : {&TCustomSmtpClient::Ehlo, &TCustomSmtpClient::MailFrom,
                        &TCustomSmtpClient::MailFromSize}) {
            const auto before = s.probe.done.size();
            (s.client.*op)();
            ASSERT_TRUE(s.probe.WaitDone(before + 1));
            EXPECT_EQ(s.probe.done.back().code, 0);
        }
        EXPECT_THAT(s.End(), IsEmpty());
    }
}

struct RcptCase {
    const char* name;
    std::vector<std::string> recipients;
    // The script lines also fix how many RCPT TO commands the peer expects, so a stop after a
    // refusal shows up as a shorter dialogue.
    std::string dialogue; // the RCPT TO lines and their replies
    bool handler;
    TSmtpRcptToErrorAction action;
    int retries; // how often the handler answers the action before falling back to ignore
    int code;
    // The recipient indexes the handler is expected to see, in call order.
    std::vector<std::int32_t> handlerIndexes;
};

class Recipients : public ::testing::TestWithParam<RcptCase> {};

TEST_P(Recipients, RefusalsAreDecidedPerRecipient) {
    const RcptCase& c = GetParam();
    Session s(c.dialogue);
    ASSERT_TRUE(s.Connect());
    s.client.SetRcptName(c.recipients);
    std::vector<std::int32_t> seen;
    int left = c.retries;
    if (c.handler)
        s.client.OnRcptToError = [&](TCustomSmtpClient*, std::uint16_t code, std::int32_t idx,
                                     TSmtpRcptToErrorAction& action) {
            // The client presets the action to srteAbort before each call.
            EXPECT_EQ(action, TSmtpRcptToErrorAction::srteAbort) << "preset";
            EXPECT_EQ(code, 550);
            seen.push_back(idx);
            // left is captured by reference, so it counts down across every call in the request.
            action = left-- > 0 ? c.action : TSmtpRcptToErrorAction::srteIgnore;
        };
    // The code is 0 when the request goes on past every refusal, and 550 when a refusal stops it.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::RcptTo), c.code);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpRcptTo);
    EXPECT_EQ(s.client.RequestError(), c.code);
    EXPECT_EQ(seen, c.handlerIndexes);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_THAT(s.End(), IsEmpty());
}

const std::vector<std::string> kThree = {"a@x.org", "Bee <b@x.org>", "\"C, Esq.\" <c@x.org>"};

// A 251 reply counts as accepted. Without a handler, or with srteAbort, the first refusal ends the
// request and no later RCPT TO is sent. srteRetry sends the same recipient again. A refused last
// or only recipient ends with 550 without calling the handler, which is why
// LastRefusedFailsWithoutAsking sees only index 0 and SingleRefused sees none.
INSTANTIATE_TEST_SUITE_P(
    Actions, Recipients,
    ::testing::Values(
        RcptCase{"AllAccepted",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 251 forwarded\n"
                 "C: RCPT TO:<c@x.org>\nS: 250 ok\n",
                 false,
                 {},
                 0,
                 0,
                 {}},
        RcptCase{"SecondRefusedIgnored",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 550 no\n"
                 "C: RCPT TO:<c@x.org>\nS: 250 ok\n",
                 true,
                 TSmtpRcptToErrorAction::srteIgnore,
                 1,
                 0,
                 {1}},
        RcptCase{"SecondRefusedNoHandler",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 550 no\n",
                 false,
                 {},
                 0,
                 550,
                 {}},
        RcptCase{"SecondRefusedAborted",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 550 no\n",
                 true,
                 TSmtpRcptToErrorAction::srteAbort,
                 1,
                 550,
                 {1}},
        RcptCase{"FirstRetriedTwice",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 550 busy\nC: RCPT TO:<a@x.org>\nS: 550 busy\n"
                 "C: RCPT TO:<a@x.org>\nS: 250 ok\nC: RCPT TO:<b@x.org>\nS: 250 ok\n"
                 "C: RCPT TO:<c@x.org>\nS: 250 ok\n",
                 true,
                 TSmtpRcptToErrorAction::srteRetry,
                 2,
                 0,
                 {0, 0}},
        RcptCase{"LastRefusedFailsWithoutAsking",
                 kThree,
                 "C: RCPT TO:<a@x.org>\nS: 550 no\nC: RCPT TO:<b@x.org>\nS: 250 ok\n"
                 "C: RCPT TO:<c@x.org>\nS: 550 no\n",
                 true,
                 TSmtpRcptToErrorAction::srteIgnore,
                 1,
                 550,
                 {0}},
        RcptCase{"SingleRefused",
                 {"only@x.org"},
                 "C: RCPT TO:<only@x.org>\nS: 550 no\n",
                 true,
                 TSmtpRcptToErrorAction::srteRetry,
                 5,
                 550,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// RCPT TO alone and the whole Mail chain both refuse an empty list before the first command,
// so the server is never left with a transaction that nobody finishes.
class EmptyRecipients : public ::testing::TestWithParam<void (TCustomSmtpClient::*)()> {};

TEST_P(EmptyRecipients, RaiseAndSendNothing) {
    Session s("");
    ASSERT_TRUE(s.Connect());
    // An empty recipient list.
    s.client.SetRcptName({});
    try {
        (s.client.*GetParam())();
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "RcptName list is empty");
    }
    // The refusal leaves the client ready, not busy.
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    RunLoopUntil([] { return false; }, 50);
    EXPECT_EQ(s.probe.done.size(), 1u); // only the connect
    EXPECT_THAT(s.probe.commands, IsEmpty());
    EXPECT_THAT(s.End(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Requests, EmptyRecipients,
                         ::testing::Values(&TCustomSmtpClient::RcptTo, &TCustomSmtpClient::Mail));

TEST(Recipients, HandlerThatEmptiesTheListEndsTheRequest) {
    Session s("C: RCPT TO:<a@x.org>\nS: 550 no\n");
    ASSERT_TRUE(s.Connect());
    s.client.SetRcptName(kThree);
    s.client.OnRcptToError = [](TCustomSmtpClient* c, std::uint16_t, std::int32_t,
                                TSmtpRcptToErrorAction& action) {
        // The handler empties the client's own list. With no recipient left to go on to, the
        // request ends with the refusal's 550 despite srteIgnore.
        c->RcptNameList().clear();
        action = TSmtpRcptToErrorAction::srteIgnore;
    };
    EXPECT_EQ(s.Run(&TCustomSmtpClient::RcptTo), 550);
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    // No second RCPT TO reached the peer.
    EXPECT_THAT(s.End(), IsEmpty());
}

// --- DATA, QUIT, RSET, VRFY -----------------------------------------------------------------

TEST(Data, RefusedDataSendsNothingMore) {
    Session s("C: DATA\nS: 554 no valid recipients\n");
    ASSERT_TRUE(s.Connect());
    s.client.OnGetData = [](TCustomSmtpClient*, int, char* line, int, bool&) {
        // Size 8 leaves room for "body" and its NUL.
        std::snprintf(line, 8, "body");
    };
    int sent = 0;
    s.client.OnMessageDataSent = [&](TCustomSmtpClient*, int) { ++sent; };
    // A 554 reply to DATA ends the request with that code.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Data), 554);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpData);
    EXPECT_EQ(s.client.ErrorMessage(), "554 no valid recipients");
    // The wait shows that no body line and no further completion follow; done holds only the
    // connect and DATA.
    RunLoopUntil([] { return false; }, 100);
    EXPECT_EQ(s.probe.done.size(), 2u);
    EXPECT_THAT(s.probe.commands, ElementsAre("DATA"));
    EXPECT_THAT(s.End(), IsEmpty()); // the peer got no message line
    EXPECT_EQ(sent, 0);
}

TEST(Data, RefusedWhenNotConnectedOrBusy) {
    TCustomSmtpClient client;
    try {
        // The connection check runs before anything changes, so the state stays ready and no step
        // is recorded.
        client.Data();
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP component not connected");
    }
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    EXPECT_EQ(client.LastStep(), TSmtpStep::stepNone);
}

TEST(SimpleCommands, RsetVrfyAndQuitInOneSession) {
    Session s("C: RSET\nS: 250 flushed\nC: VRFY John Smith <john@x.org>\nS: 252 cannot\n"
              "C: QUIT\nS: 221 bye\nX:\n");
    ASSERT_TRUE(s.Connect());
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Rset), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpRset);
    // VRFY sends HdrTo as given, display name included.
    s.client.SetHdrTo("John Smith <john@x.org>");
    // 252 is not taken as success here, so Run returns it as the request's code.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Vrfy), 252);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpVrfy);
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Quit), 0);
    EXPECT_EQ(s.probe.done.back().rq, TSmtpRequest::smtpQuit);
    // After QUIT the connection is closed, and LastStep records the QUIT step.
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_EQ(s.client.LastStep(), TSmtpStep::stepQuit);
    EXPECT_THAT(s.peer.Finish(), IsEmpty());
}

TEST(SimpleCommands, QuitWhenNotConnectedEndsAtOnceWithZero) {
    TCustomSmtpClient client;
    ClientProbe probe(client);
    // With no connection, Quit completes at once with 0 and sends nothing.
    client.Quit();
    ASSERT_TRUE(probe.WaitDone());
    EXPECT_EQ(probe.done[0].rq, TSmtpRequest::smtpQuit);
    EXPECT_EQ(probe.done[0].code, 0);
    EXPECT_THAT(probe.commands, IsEmpty());
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
}

// --- line breaks in caller values -----------------------------------------------------------

struct InjectionCase {
    const char* name;
    // Puts a line break into one of the values.
    std::function<void(TCustomSmtpClient&)> set;
    // The request that sends that value.
    void (TCustomSmtpClient::*op)();
    // The exception text expected; it names the value.
    const char* message;
};

class Injection : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(Injection, IsRefusedBeforeAnythingReachesThePeer) {
    const InjectionCase& c = GetParam();
    Session s("C: RSET\nS: 250 ok\n");
    ASSERT_TRUE(s.Connect());
    c.set(s.client);
    // The value is checked when the request starts, before any byte is sent.
    try {
        (s.client.*c.op)();
        FAIL() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(s.client.State(), TSmtpState::smtpReady);
    EXPECT_THAT(s.probe.commands, IsEmpty());
    // The client is not stuck: the next request runs normally.
    EXPECT_EQ(s.Run(&TCustomSmtpClient::Rset), 0);
    EXPECT_THAT(s.End(), IsEmpty()); // the peer saw RSET and nothing else
}

// A single CR or LF anywhere is enough to refuse the value. For a recipient, the message names its
// index in RcptName, so the bad entry at position 1 reports RcptName[1] and the others are never
// sent.
INSTANTIATE_TEST_SUITE_P(
    Values, Injection,
    ::testing::Values(
        InjectionCase{"FromNameInMailFrom",
                      [](TCustomSmtpClient& c) { c.SetFromName("a@x.org>\r\nRSET\r\n<b@x.org"); },
                      &TCustomSmtpClient::MailFrom, "FromName must not contain CR or LF"},
        InjectionCase{"FromNameInMailFromSize",
                      [](TCustomSmtpClient& c) { c.SetFromName("a@x.org\nDATA"); },
                      &TCustomSmtpClient::MailFromSize, "FromName must not contain CR or LF"},
        InjectionCase{"TrailingLineEndIsRefusedNotStripped",
                      [](TCustomSmtpClient& c) { c.SetFromName("a@x.org\r\n"); },
                      &TCustomSmtpClient::MailFrom, "FromName must not contain CR or LF"},
        InjectionCase{"RecipientInTheMiddle",
                      [](TCustomSmtpClient& c) {
                          c.SetRcptName({"a@x.org", "b@x.org>\r\nDATA\r\n<c@x.org", "d@x.org"});
                      },
                      &TCustomSmtpClient::RcptTo, "RcptName[1] must not contain CR or LF"},
        InjectionCase{"LineBreakInADisplayName",
                      [](TCustomSmtpClient& c) { c.SetRcptName({"\"Bee\rRSET\" <b@x.org>"}); },
                      &TCustomSmtpClient::RcptTo, "RcptName[0] must not contain CR or LF"},
        InjectionCase{"VrfyArgument",
                      [](TCustomSmtpClient& c) { c.SetHdrTo("john@x.org\r\nRSET"); },
                      &TCustomSmtpClient::Vrfy, "HdrTo must not contain CR or LF"},
        InjectionCase{"SignOnInHelo",
                      [](TCustomSmtpClient& c) { c.SetSignOn("host\r\nMAIL FROM:<x@y>"); },
                      &TCustomSmtpClient::Helo, "SignOn must not contain CR or LF"},
        InjectionCase{"SignOnInEhlo", [](TCustomSmtpClient& c) { c.SetSignOn("host\n"); },
                      &TCustomSmtpClient::Ehlo, "SignOn must not contain CR or LF"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- address utilities ----------------------------------------------------------------------

struct SplitCase {
    // The input text.
    const char* text;
    // The display name expected.
    const char* name;
    // The address expected.
    const char* address;
};

TEST(SplitAddress, Table) {
    // The table expects the following. Spaces and tabs around the text are trimmed. Angle brackets
    // give the address, and the text before them is the name, even with no space between. Quotes
    // around a name are removed. A missing ">" still yields the address. An unclosed quote leaves
    // the whole rest after it as the address. Empty or blank text gives two empty strings.
    const SplitCase cases[] = {
        {"john@x.org", "", "john@x.org"},
        {"  john@x.org  ", "", "john@x.org"},
        {"John Smith <john@x.org>", "John Smith", "john@x.org"},
        {"John Smith<john@x.org>", "John Smith", "john@x.org"},
        {"<john@x.org>", "", "john@x.org"},
        {"\"Smith, John\" <john@x.org>", "Smith, John", "john@x.org"},
        // Only the double quote quotes; an apostrophe is part of the name.
        {"' John ' <john@x.org>", "' John '", "john@x.org"},
        {"O'Brien <ob@x.org>", "O'Brien", "ob@x.org"},
        // Comment form: the comment is the display name, never the address.
        {"bob@x.test (Bob Smith)", "Bob Smith", "bob@x.test"},
        {"bob@x.test(Bob)", "Bob", "bob@x.test"},
        {"(Bob Smith) bob@x.test", "Bob Smith", "bob@x.test"},
        {"\"a <b>\" <john@x.org>", "a <b>", "john@x.org"},
        {"\"John\" john@x.org", "John", "john@x.org"},
        {"\"john@x.org\"", "", "john@x.org"},
        {"john@x.org more words", "john@x.org", "more words"},
        {"John Smith", "John", "Smith"},
        {"John", "John", ""},
        {"John <john@x.org", "John", "john@x.org"},
        {"\"unclosed <john@x.org>", "", "unclosed <john@x.org>"},
        {"", "", ""},
        {"    ", "", ""},
        {"\tjohn@x.org\t", "", "john@x.org"},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old", so the table also shows that each is overwritten, with an
        // empty string where nothing is found.
        std::string name = "old", address = "old";
        TCustomSmtpClient::SplitAddress(c.text, name, address);
        EXPECT_EQ(name, c.name) << "text: [" << c.text << "]";
        EXPECT_EQ(address, c.address) << "text: [" << c.text << "]";
    }
}

struct RecipientsCase {
    const char* to;
    const char* cc;
    const char* bcc;
    // The entries expected to be appended after the preset one.
    std::vector<std::string> entries;
};

TEST(AddRecipients, Table) {
    // The table expects the following. Commas and semicolons split entries only outside double
    // quotes. A backslash-escaped quote inside quotes does not end the quoting, while a
    // backslash-quote outside quotes does not open it. An unclosed quote keeps the rest as one
    // entry. Surrounding whitespace, CR and LF included, is trimmed, and empty entries are
    // dropped.
    const RecipientsCase cases[] = {
        {"a@x.org, b@x.org", "", "", {"a@x.org", "b@x.org"}},
        {"a@x.org;b@x.org", "", "", {"a@x.org", "b@x.org"}},
        {"  a@x.org  ,  ; ,b@x.org ;", "", "", {"a@x.org", "b@x.org"}},
        {"\"Smith, John\" <j@x.org>, b@x.org", "", "", {"\"Smith, John\" <j@x.org>", "b@x.org"}},
        {"\"a; b\" <a@x.org>;c@x.org", "", "", {"\"a; b\" <a@x.org>", "c@x.org"}},
        {"\"say \\\"hi, there\\\"\" <h@x.org>, d@x.org",
         "",
         "",
         {"\"say \\\"hi, there\\\"\" <h@x.org>", "d@x.org"}},
        {"\\\"a@x.org, b@x.org", "", "", {"\\\"a@x.org", "b@x.org"}},
        {"\"open, never closed <o@x.org>", "", "", {"\"open, never closed <o@x.org>"}},
        {"to@x.org",
         "cc@x.org; cc2@x.org",
         "bcc@x.org",
         {"to@x.org", "cc@x.org", "cc2@x.org", "bcc@x.org"}},
        {"", "", "", {}},
        {" , ; ", "", "", {}},
        {"a@x.org\r\n,\tb@x.org", "", "", {"a@x.org", "b@x.org"}},
    };
    for (const auto& c : cases) {
        TCustomSmtpClient client;
        // A preset entry shows that AddRecipients appends to the list instead of replacing it.
        client.SetRcptName({"kept@x.org"});
        // To entries come first, then Cc, then Bcc.
        client.AddRecipients(c.to, c.cc, c.bcc);
        std::vector<std::string> expected = {"kept@x.org"};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_THAT(client.RcptName(), ElementsAreArray(expected)) << "to: [" << c.to << "]";
    }
}

TEST(ExpandXMailer, ReplacesTheVersionInAnyCase) {
    // %VER% is replaced in any letter case. In "%%VER%%" the outer percent signs stay. A "%VER"
    // without a closing percent is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"Orm SMTP Component V%VER%", "Orm SMTP Component V8.8"},
        {"%ver% and %Ver% and %VER", "8.8 and 8.8 and %VER"},
        {"%%VER%%", "%8.8%"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        TCustomSmtpClient client;
        client.SetXMailer(in);
        EXPECT_EQ(client.ExpandXMailer(), out);
    }
    // A new client's default expands to the same text as the first case.
    EXPECT_EQ(TCustomSmtpClient().ExpandXMailer(), "Orm SMTP Component V8.8");
}

} // namespace
