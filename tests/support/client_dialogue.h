#pragma once
// A client talking to a scripted peer, with the two moves most dialogue tests make: run one
// request to its end, and finish by dropping the connection and collecting the peer's verdict.

#include "support/client_probe.h"
#include "support/scripted_peer.h"

#include <string>
#include <vector>

namespace testsupport {

struct ClientDialogue {
    explicit ClientDialogue(const std::string& script) : peer(script), probe(client) {
        client.SetSignOn("client.test");
    }
    // Runs one request to its end; returns its completion code (-1 when it did not end).
    int Run(void (smtp::TCustomSmtpClient::*op)()) {
        const auto before = probe.done.size();
        (client.*op)();
        if (!probe.WaitDone(before + 1))
            return -1;
        return probe.done.back().code;
    }
    // Drops the connection and returns what the peer found wrong with the dialogue.
    std::vector<std::string> End() {
        client.Abort();
        return peer.Finish();
    }
    ScriptedPeer peer;
    smtp::TCustomSmtpClient client;
    ClientProbe probe;
};

} // namespace testsupport
