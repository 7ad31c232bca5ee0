#pragma once
// Helpers for message tests: fixed Date, Message-ID and boundary values, a one-message DATA
// session against the scripted peer, and temporary files to attach.

#include "platform/codepage.h"
#include "smtp/body.h"
#include "smtp/headers.h"
#include "support/client_probe.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace msgtest {

// 2019-01-21 11:05:09.123 UTC, seen from UTC+3.
inline constexpr std::int64_t kFixedUnixMs = 1548068709123;
inline const std::string kFixedDate = "Mon, 21 Jan 2019 14:05:09 +0300";
inline const std::string kFixedMessageId = "20190121110509123.1A2B3C4D5E6F7081@test.host";
inline const std::string kFixedBoundary = "= Multipart Boundary 0121191405.1A2B3C4D5E6F7081";

// Fixes the clock, the random part of message identifiers, the host name and the local code page
// while it lives.
class FixedSources {
public:
    explicit FixedSources(unsigned localCodePage = 65001, int biasMinutes = -180,
                          std::int64_t unixMs = kFixedUnixMs)
        : savedCodePage_(platform::LocalCodePage()) {
        platform::SetLocalCodePageForTesting(localCodePage);
        static const std::uint32_t kDraws[] = {0x1A2B, 0x3C4D, 0x5E6F, 0x7081};
        auto next = std::make_shared<int>(0);
        smtp::SetMessageSourcesForTesting({
            [=] {
                return smtp::TMessageTime{unixMs, biasMinutes};
            },
            [next](std::uint32_t) { return kDraws[(*next)++ % 4]; },
            [] { return std::string("test.host"); },
        });
    }
    ~FixedSources() {
        smtp::SetMessageSourcesForTesting({});
        platform::SetLocalCodePageForTesting(savedCodePage_);
    }
    FixedSources(const FixedSources&) = delete;
    FixedSources& operator=(const FixedSources&) = delete;

private:
    unsigned savedCodePage_;
};

// What one DATA transaction left behind.
struct Delivery {
    std::string data;                  // message bytes the peer read, without the "." line
    std::vector<std::string> received; // every line the peer read
    std::vector<std::string> failures; // dialogue failures of the peer
    std::vector<testsupport::RequestDone> done;
    std::int32_t requestError = 0;
    std::string errorMessage;
    std::vector<std::string> display;
};

inline const std::string kDataAccepted = "D:\nS: 250 accepted\n";

// Connects the client to a scripted peer, runs Data() and waits for its end. `afterDataCommand`
// is the peer's script after "DATA" was answered with 354.
inline Delivery Deliver(smtp::TCustomSmtpClient& client,
                        const std::string& afterDataCommand = kDataAccepted,
                        const std::string& dataReply = "S: 354 go ahead\n") {
    testsupport::ScriptedPeer peer("S: 220 peer ready\nC: DATA\n" + dataReply + afterDataCommand);
    testsupport::ClientProbe probe(client);
    Delivery d;
    if (!probe.ConnectTo(peer.PortText()) || probe.done.back().code != 0) {
        d.failures.push_back("connect failed: " + client.ErrorMessage());
        return d;
    }
    probe.display.clear();
    client.Data();
    probe.WaitDone(2, 10000);
    d.done = probe.done;
    d.requestError = client.RequestError();
    d.errorMessage = client.ErrorMessage();
    d.display = probe.display;
    client.Abort(); // the peer ends when the connection does
    d.failures = peer.Finish();
    d.data = peer.Data();
    d.received = peer.Received();
    return d;
}

// Lines of a CR LF text (the text ends with CR LF).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2)
        out.push_back(text.substr(start, i - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

// The part of a message after the empty line that ends its header.
inline std::string BodyOf(const std::string& message) {
    const std::size_t p = message.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : message.substr(p + 4);
}
inline std::string HeaderOf(const std::string& message) {
    const std::size_t p = message.find("\r\n\r\n");
    return p == std::string::npos ? message : message.substr(0, p + 2);
}

using testsupport::TempDir;

} // namespace msgtest
