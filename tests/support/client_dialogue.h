#pragma once
// A client talking to a scripted peer, with the moves most dialogue tests make: connect, run one
// request to its end, and finish by dropping the connection and collecting the peer's verdict.
// `Client` is the client class under test, or a subclass that stands in for a part of it.

#include "support/client_probe.h"
#include "support/scripted_peer.h"

#include <string>
#include <vector>

namespace testsupport {

template <class Client = smtp::TCustomSmtpClient>
struct BasicClientDialogue {
    // `expectTimeoutMs`: how long the peer waits for each client line.
    explicit BasicClientDialogue(const std::string& script, int expectTimeoutMs = 5000)
        : peer(script, expectTimeoutMs), probe(client) {
        client.SetSignOn("client.test");
    }
    // Connects to the peer on 127.0.0.1; true when the connect request ended without error.
    bool Connect() { return probe.ConnectTo(peer.PortText()) && probe.done.back().code == 0; }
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
    Client client;
    ClientProbe probe;
};

using ClientDialogue = BasicClientDialogue<>;

} // namespace testsupport
