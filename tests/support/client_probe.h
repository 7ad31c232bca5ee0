#pragma once
// Records what an SMTP client reports through its events, for tests that drive it over the
// calling thread's event loop.

#include "smtp/client_core.h"
#include "support/scripted_peer.h"

#include <string>
#include <vector>

namespace testsupport {

struct RequestDone {
    smtp::TSmtpRequest rq;
    std::uint16_t code;
};

class ClientProbe {
public:
    explicit ClientProbe(smtp::TCustomSmtpClient& c) : client(c) {
        c.OnRequestDone = [this](smtp::TCustomSmtpClient*, smtp::TSmtpRequest rq,
                                 std::uint16_t code) {
            done.push_back({rq, code});
            events.push_back("done " + std::to_string(code));
        };
        c.OnResponse = [this](smtp::TCustomSmtpClient*, const std::string& m) {
            responses.push_back(m);
        };
        c.OnCommand = [this](smtp::TCustomSmtpClient*, const std::string& m) {
            commands.push_back(m);
        };
        c.OnDisplay = [this](smtp::TCustomSmtpClient*, const std::string& m) {
            display.push_back(m);
        };
        c.OnSessionConnected = [this](smtp::TCustomSmtpClient*, std::uint16_t e) {
            events.push_back("connected " + std::to_string(e));
        };
        c.OnSessionClosed = [this](smtp::TCustomSmtpClient*, std::uint16_t e) {
            events.push_back("closed " + std::to_string(e));
        };
        c.OnNewState = [this](smtp::TCustomSmtpClient* s) { states.push_back(s->State()); };
    }

    // The client may outlive the probe: leave no handler pointing at it.
    ~ClientProbe() {
        client.OnRequestDone = nullptr;
        client.OnResponse = nullptr;
        client.OnCommand = nullptr;
        client.OnDisplay = nullptr;
        client.OnSessionConnected = nullptr;
        client.OnSessionClosed = nullptr;
        client.OnNewState = nullptr;
    }
    ClientProbe(const ClientProbe&) = delete;
    ClientProbe& operator=(const ClientProbe&) = delete;

    // Runs the loop until `n` requests have ended (or the limit passed).
    bool WaitDone(std::size_t n = 1, int limitMs = 5000) {
        return RunLoopUntil([&] { return done.size() >= n; }, limitMs);
    }
    // Runs the loop `settleMs` longer; true when still only `n` requests have ended, for the
    // checks that a request does not end twice.
    bool NoMoreDone(std::size_t n, int settleMs) {
        RunLoopUntil([] { return false; }, settleMs);
        return done.size() == n;
    }
    // Connects to 127.0.0.1:port and waits for the connect request to end.
    bool ConnectTo(const std::string& port, int limitMs = 5000) {
        client.SetHost("127.0.0.1");
        client.SetPort(port);
        const auto before = done.size();
        client.Connect();
        return WaitDone(before + 1, limitMs);
    }

    smtp::TCustomSmtpClient& client;
    std::vector<RequestDone> done;
    std::vector<std::string> responses, commands, display, events;
    std::vector<smtp::TSmtpState> states;
};

} // namespace testsupport
