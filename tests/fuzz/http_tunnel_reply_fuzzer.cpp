// libFuzzer target: the HTTP proxy reply reader and the HTTP tunnel handshake fed in arbitrary
// pieces. The reader stays within its limits whatever the proxy sends, a reply that is Done reads
// the same from exactly its own bytes, and every failure carries a tunnel code and a text.
#include "net/http_connect_wire.h"
#include "net/proxy_tunnel.h"
#include "net/wsocket.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace net;
using namespace net::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t control = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    const HttpReply r = ParseHttpReply(data);
    if (r.result.kind == Reply::Done) {
        if (r.result.used == 0 || r.result.used > data.size() || r.result.used > kHttpMaxHeader)
            std::abort();
        if (r.status < 200 || r.status > 599)
            std::abort();
        const HttpReply again = ParseHttpReply(data.substr(0, r.result.used));
        if (again.result.kind != Reply::Done || again.result.used != r.result.used ||
            again.status != r.status || again.authSchemes != r.authSchemes)
            std::abort();
    } else if (r.result.kind == Reply::Failed) {
        if (r.result.code < 21000 || r.result.code > 21099 || r.result.text.empty())
            std::abort();
    } else if (data.size() > kHttpMaxHeader) {
        std::abort(); // more than the limit and still waiting
    }

    ProxyTunnelSettings set;
    set.kind = ProxyTunnelSettings::Http;
    set.host = "mail.example";
    set.port = 25;
    set.httpAuth = static_cast<THttpTunnelAuthType>(control % 5);
    if (control & 8)
        set.user = "ann";
    set.password = "pw";
    ProxyTunnel t(set);
    ProxyTunnel::Step s = t.Start();
    std::size_t pos = 0;
    const std::size_t piece = 1 + (control >> 4) * 7;
    while ((s.action == ProxyTunnel::Step::Wait || s.action == ProxyTunnel::Step::Reconnect) &&
           pos < data.size()) {
        s = t.Received(data.substr(pos, piece));
        pos += piece;
    }
    if (s.action == ProxyTunnel::Step::Failed && (s.code < 21000 || s.code > 21599))
        std::abort();
    return 0;
}
