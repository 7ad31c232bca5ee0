// libFuzzer target: the SOCKS reply readers and the SOCKS handshake fed in arbitrary pieces.
// A reply that is Done must end inside the input and read the same from exactly its own bytes;
// a failure must carry a SOCKS code and a text.
#include "net/proxy_tunnel.h"
#include "net/socks_wire.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace net;
using namespace net::proxy;

namespace {

template <typename Parse>
void Check(std::string_view data, Parse parse) {
    const Reply r = parse(data);
    if (r.kind == Reply::Done) {
        if (r.used == 0 || r.used > data.size())
            std::abort();
        const Reply again = parse(data.substr(0, r.used));
        if (again.kind != Reply::Done || again.used != r.used)
            std::abort();
        if (r.used > 1 && parse(data.substr(0, r.used - 1)).kind == Reply::Done)
            std::abort();
    } else if (r.kind == Reply::Failed) {
        if (r.code < 20000 || r.code > 20017 || r.text.empty())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t control = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    Check(data, ParseSocks4Reply);
    Check(data, ParseSocks5AuthReply);
    Check(data, ParseSocks5Reply);
    Check(data, [&](std::string_view d) {
        std::uint8_t method = 0;
        return ParseSocks5Method(d, (control & 1) != 0, method);
    });

    // The whole handshake, the proxy's bytes arriving in pieces of 1 to 8 bytes.
    ProxyTunnelSettings set;
    set.kind = static_cast<ProxyTunnelSettings::Kind>((control >> 1) % 3);
    set.host = (control & 8) ? "mail.example" : "127.0.0.1";
    set.port = 25;
    set.socksUserAuth = (control & 16) != 0;
    set.user = "ann";
    set.password = "pw";
    ProxyTunnel t(set);
    ProxyTunnel::Step s = t.Start();
    std::size_t pos = 0;
    const std::size_t piece = 1 + (control >> 5);
    while (s.action == ProxyTunnel::Step::Wait && pos < data.size()) {
        s = t.Received(data.substr(pos, piece));
        pos += piece;
    }
    if (s.action == ProxyTunnel::Step::Wait)
        s = t.Closed(0);
    if (s.action == ProxyTunnel::Step::Failed && (s.code < 20000 || s.code > 20017))
        std::abort();
    if (s.action == ProxyTunnel::Step::Done && t.TakeLeftover().size() > data.size())
        std::abort();
    return 0;
}
