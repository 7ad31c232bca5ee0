// Ports that fail in each of their ways, probed together on one loop: the report names each
// failure exactly and still completes within the time limit.

#include "diagnose_util.h"
#include "support/loopback_listener.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using diagnose::ConnectOutcome;
using diagtest::Diagnosed;
using testsupport::ScriptedPeer;

namespace {

struct PeerCase {
    const char* name;
    const char* script;
    const char* finding;
    const char* text;
};

const PeerCase kPeerCases[] = {
    {"Greets554", "S: 554 5.7.1 no service for your network\n", "greeting_refused",
     "greets with \"554 5.7.1 no service for your network\""},
    {"SpeaksGarbage", "S: +OK POP3 server ready\n", "not_smtp",
     "does not speak SMTP: it sent \"+OK POP3 server ready\""},
    {"RefusesEhlo",
     "S: 220 odd.test\nC: EHLO localhost\nS: 502 5.5.1 no EHLO here\nC: QUIT\n"
     "S: 221 bye\n",
     "ehlo_refused", "refuses EHLO: 502 5.5.1 no EHLO here"},
};

class DiagnosePeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(DiagnosePeers, TheFindingQuotesWhatThePortDid) {
    const PeerCase& c = GetParam();
    ScriptedPeer peer(c.script);
    Diagnosed r(diagtest::OptionsFor({peer.Port()}, 3000));
    const diagnose::Finding* f = r.Finding(c.finding, peer.Port());
    ASSERT_NE(f, nullptr) << r.text;
    EXPECT_NE(f->text.find(c.text), std::string::npos) << f->text;
    EXPECT_FALSE(f->fix.empty());
    EXPECT_FALSE(r.report.recommended.found) << r.text;
    EXPECT_NE(r.Finding("nothing_works"), nullptr) << r.text;
    EXPECT_EQ(peer.Finish(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Scripted, DiagnosePeers, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusing port, a silent one, one that turns the client away and one that works: all probed
// at once, each reported as what it is, the whole within the time limit.
TEST(DiagnosePorts, EveryFailureIsNamedAndTheRunEndsWithinTheTimeLimit) {
    const int refused = testsupport::UnusedPort();
    ScriptedPeer silent("W: 6000\n");
    ScriptedPeer turnsAway("S: 554 go away\n");
    testsupport::RealSmtpServer works;
    const int limitMs = 1500;
    Diagnosed r(
        diagtest::OptionsFor({refused, silent.Port(), turnsAway.Port(), works.Port()}, limitMs));

    EXPECT_GE(r.elapsedMs, limitMs - 100) << r.text; // the silent port was waited for
    EXPECT_LT(r.elapsedMs, limitMs + 700) << r.text;

    EXPECT_EQ(r.Port(refused).clear.connect, ConnectOutcome::Refused) << r.text;
    EXPECT_NE(r.Port(refused).clear.connectError.find("Connection refused"), std::string::npos);
    EXPECT_NE(r.Finding("port_refused", refused), nullptr) << r.text;

    const diagnose::PortReport& quiet = r.Port(silent.Port());
    EXPECT_EQ(quiet.clear.connect, ConnectOutcome::Connected) << r.text;
    EXPECT_TRUE(quiet.clear.greeting.empty());
    EXPECT_TRUE(quiet.implicit.tried) << "a port that does not greet gets a TLS try\n" << r.text;
    EXPECT_NE(r.Finding("no_greeting", silent.Port()), nullptr) << r.text;

    EXPECT_EQ(r.Port(turnsAway.Port()).clear.greetingCode, 554) << r.text;
    EXPECT_NE(r.Finding("greeting_refused", turnsAway.Port()), nullptr) << r.text;

    EXPECT_EQ(r.Port(works.Port()).clear.greetingCode, 220) << r.text;
    const diagnose::Recommendation& rec = r.report.recommended;
    ASSERT_TRUE(rec.found) << r.text;
    EXPECT_EQ(rec.port, works.Port());
    EXPECT_EQ(rec.transport, diagnose::Transport::Clear);
    EXPECT_EQ(rec.windowAuth, "smtpAuthNone");
    EXPECT_TRUE(rec.windowCan);
    // The refused port's fix points at the one that works.
    EXPECT_NE(r.Finding("port_refused", refused)->fix.find("use " + std::to_string(works.Port())),
              std::string::npos);
}

TEST(DiagnosePorts, APortThatNeverAnswersIsBlamedOnTheNetworkAndTheWorkingOneSuggested) {
    // Its full queue drops connection attempts, as a firewall that drops packets does, so a
    // connect hears nothing at all.
    testsupport::LoopbackListener dropped(testsupport::LoopbackListener::Kind::Full);
    testsupport::RealSmtpServer works;
    const int limitMs = 1500;
    Diagnosed r(diagtest::OptionsFor({dropped.Port(), works.Port()}, limitMs));
    EXPECT_LT(r.elapsedMs, limitMs + 700) << r.text;
    EXPECT_EQ(r.Port(dropped.Port()).clear.connect, ConnectOutcome::TimedOut) << r.text;
    const diagnose::Finding* f = r.Finding("port_timeout", dropped.Port());
    ASSERT_NE(f, nullptr) << r.text;
    EXPECT_NE(f->text.find("does not answer (blocked by your network or provider?)"),
              std::string::npos);
    EXPECT_EQ(f->fix, "use " + std::to_string(works.Port()) + " without TLS");
}

// A port that accepts the connection and never says a word, given alone.
TEST(DiagnosePorts, ASilentPortEndsTheRunAtTheTimeLimit) {
    ScriptedPeer silent("W: 5000\n");
    const int limitMs = 1000;
    Diagnosed r(diagtest::OptionsFor({silent.Port()}, limitMs));
    EXPECT_LT(r.elapsedMs, limitMs + 500) << r.text;
    EXPECT_NE(r.Port(silent.Port()).clear.error.find("no greeting"), std::string::npos) << r.text;
    EXPECT_FALSE(r.report.recommended.found);
}

} // namespace

// A server that holds its greeting back behind a "220-" line speaks clear text: no TLS hello goes
// to it (a pregreet check would count that against the client's address).
TEST(DiagnosePorts, ASlowGreetingThatHasBegunGetsNoTlsTry) {
    ScriptedPeer slow("S: 220-please wait\nW: 1500\nS: 220 ready\nC: EHLO localhost\n"
                      "S: 250 slow.test\nC: QUIT\nS: 221 bye\n");
    Diagnosed r(diagtest::OptionsFor({slow.Port()}, 4000));
    EXPECT_FALSE(r.Port(slow.Port()).implicit.tried) << r.text;
    EXPECT_EQ(r.Port(slow.Port()).clear.greetingCode, 220) << r.text;
    EXPECT_TRUE(r.report.recommended.found) << r.text;
    EXPECT_EQ(slow.Finish(), std::vector<std::string>{});
}
