#pragma once
// The settings the blocking-client tests start from: a client aimed at a scripted peer on
// 127.0.0.1, signing on as "client.test", with one sender and one recipient.

#include "smtp/sync_client.h"
#include "support/scripted_peer.h"

namespace testsupport {

inline void AimAtPeer(smtp::TSyncSmtpCli& c, const ScriptedPeer& peer) {
    c.SetHost("127.0.0.1");
    c.SetPort(peer.PortText());
    c.SetSignOn("client.test");
    c.SetFromName("sender@example.org");
    c.SetRcptName({"rcpt@example.org"});
    c.SetHdrTo("rcpt@example.org");
}

} // namespace testsupport
