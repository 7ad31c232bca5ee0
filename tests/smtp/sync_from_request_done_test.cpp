// A blocking call made from OnRequestDone, inside the wait of the request that just ended: the
// client is ready then, so the call runs on the wire, and the outer call still reports the
// outcome of its own request.

#include "smtp/sync_client.h"
#include "support/scripted_peer.h"
#include "support/sync_setup.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace smtp;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testsupport::ScriptedPeer;

namespace {

struct FromDoneCase {
    const char* name;
    const char* script;
    std::function<bool(TSyncSmtpCli&)> outer;  // the blocking call whose wait is under way
    TSmtpRequest doneOf;                       // the request whose OnRequestDone calls ...
    std::function<bool(TSyncSmtpCli&)> nested; // ... this blocking call
    bool nestedResult;
    const char* nestedError;       // ErrorMessage right after the nested call
    std::vector<std::string> wire; // what the peer received
};

void PrintTo(const FromDoneCase& c, std::ostream* os) {
    *os << c.name;
}

class SyncFromRequestDone : public testing::TestWithParam<FromDoneCase> {};

TEST_P(SyncFromRequestDone, RunsOnTheWireAndTheOuterCallKeepsItsOwnOutcome) {
    const FromDoneCase& c = GetParam();
    ScriptedPeer peer(c.script);
    TSyncSmtpCli client;
    testsupport::AimAtPeer(client, peer);
    int calls = 0;
    bool nestedResult = !c.nestedResult;
    std::string nestedError = "(not called)";
    client.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest request, std::uint16_t) {
        if (request != c.doneOf || calls++ > 0)
            return;
        nestedResult = c.nested(client);
        nestedError = client.ErrorMessage();
    };

    EXPECT_TRUE(c.outer(client)) << client.ErrorMessage();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nestedResult, c.nestedResult);
    EXPECT_EQ(nestedError, c.nestedError);
    EXPECT_EQ(client.State(), TSmtpState::smtpReady);
    EXPECT_TRUE(client.IsConnected());

    client.OnRequestDone = nullptr;
    client.Abort();
    EXPECT_THAT(peer.Finish(), IsEmpty());
    EXPECT_THAT(peer.Received(), ElementsAreArray(c.wire));
}

const FromDoneCase kFromDoneCases[] = {
    {"HeloFromConnect",
     "S: 220 peer ready\nC: HELO client.test\nS: 250 hi\n",
     [](TSyncSmtpCli& c) { return c.ConnectSync(); },
     TSmtpRequest::smtpConnect,
     [](TSyncSmtpCli& c) { return c.HeloSync(); },
     true,
     "",
     {"HELO client.test"}},
    // The refusal is the nested call's; the connect that ran before it still succeeded.
    {"RefusedEhloFromConnect",
     "S: 220 peer ready\nC: EHLO client.test\nS: 550 not you\n",
     [](TSyncSmtpCli& c) { return c.ConnectSync(); },
     TSmtpRequest::smtpConnect,
     [](TSyncSmtpCli& c) { return c.EhloSync(); },
     false,
     "550 not you",
     {"EHLO client.test"}},
    {"MailFromFromEhlo",
     "S: 220 peer ready\nC: EHLO client.test\nS: 250 peer\n"
     "C: MAIL FROM:<sender@example.org>\nS: 250 sender ok\n",
     [](TSyncSmtpCli& c) { return c.ConnectSync() && c.EhloSync(); },
     TSmtpRequest::smtpEhlo,
     [](TSyncSmtpCli& c) { return c.MailFromSync(); },
     true,
     "",
     {"EHLO client.test", "MAIL FROM:<sender@example.org>"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyncFromRequestDone, testing::ValuesIn(kFromDoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
