// SMTP over TLS benchmarks against a loopback server that offers STARTTLS (run by tls_bench.sh):
//   tls_driver send <port> <ca-file> <file>         one message with the file attached
//   tls_driver handshakes <port> <ca-file> <n> <0|1> n STARTTLS sessions, 1: with resumption
// Prints wall time, CPU time and peak resident memory.

#include "platform/event_loop.h"
#include "smtp/tls_client.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/resource.h>

using namespace smtp;

namespace {

// Runs one request of the client to its end; true when it succeeded.
bool Run(TSslSmtpCli& client, const std::function<void()>& op) {
    // Each call installs its own OnRequestDone, which replaces the previous call's handler. op
    // starts the request, and the loop waits up to a second at a time for input, handling it,
    // until the handler has fired. A reply code of zero counts as success.
    bool done = false;
    std::uint16_t code = 0;
    client.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest, std::uint16_t c) {
        done = true;
        code = c;
    };
    op();
    auto& loop = platform::EventLoop::Current();
    while (!done) {
        loop.WaitForInput(1000);
        loop.ProcessPending();
    }
    if (code != 0)
        std::fprintf(stderr, "failed: %s\n", client.ErrorMessage().c_str());
    return code == 0;
}

double handshakeSeconds = 0; // STARTTLS and the handshake only

bool StartTlsSession(TSslSmtpCli& client) {
    if (!Run(client, [&] { client.Connect(); }) || !Run(client, [&] { client.Ehlo(); }))
        return false;
    // Only STARTTLS, handshake included, is timed; connect and the first EHLO fall outside
    // handshakeSeconds, which adds up over every session of a run.
    const auto t0 = std::chrono::steady_clock::now();
    if (!Run(client, [&] { client.StartTls(); }))
        return false;
    handshakeSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // After STARTTLS the SMTP session starts over (RFC 3207), so EHLO is sent again inside the
    // encrypted channel.
    return Run(client, [&] { client.Ehlo(); });
}

// The client is given the context's address, and main declares the context before the client, so
// the context is destroyed after it. The explicit TLS type matches the plain connection that
// StartTlsSession upgrades with StartTls.
void Setup(TSslSmtpCli& client, TSslContext& ctx, const char* port, const char* caFile) {
    ctx.SetSslCAFile(caFile);
    client.SetSslContext(&ctx);
    client.SetSslType(TSmtpSslType::smtpTlsExplicit);
    client.SetHost("localhost");
    client.SetPort(port);
    client.SetSignOn("bench.local");
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the process's peak resident set, counted in kilobytes on Linux.
long PeakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "send" && argc == 5) || (mode == "handshakes" && argc == 6))) {
        std::fprintf(stderr,
                     "usage: %s send <port> <ca-file> <file>\n"
                     "       %s handshakes <port> <ca-file> <n> <0|1>\n",
                     argv[0], argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    auto wall = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    if (mode == "send") {
        TSslContext ctx;
        TSslSmtpCli client;
        Setup(client, ctx, argv[2], argv[3]);
        client.SetFromName("bench@example.org");
        client.SetRcptName({"sink@example.org"});
        client.SetHdrFrom("bench@example.org");
        client.SetHdrTo("sink@example.org");
        client.SetHdrSubject("attachment benchmark");
        client.SetMailMessage({"A file is attached."});
        client.SetEmailFiles({argv[4]});
        if (!StartTlsSession(client) || !Run(client, [&] { client.Mail(); }) ||
            !Run(client, [&] { client.Quit(); }))
            return 1;
        std::printf("wall_s=%.3f cpu_s=%.3f peak_rss_kb=%ld\n", wall(), CpuSeconds() - cpuStart,
                    PeakRssKb());
        return 0;
    }

    const int n = std::stoi(argv[4]);
    // Only the argument "1" turns the client session cache on; any other value runs every
    // handshake without it.
    const bool resume = std::string(argv[5]) == "1";
    TSslContext ctx;
    if (resume)
        ctx.SetSslSessionCacheModes({net::TSslSessionCacheMode::sslSESS_CACHE_CLIENT});
    TSslSmtpCli client;
    Setup(client, ctx, argv[2], argv[3]);
    int reused = 0;
    // One client and one context serve all n sessions, each one connected, upgraded and quit in
    // turn. Every handshake after the first can therefore find the previous session in the
    // context's cache.
    for (int i = 0; i < n; ++i) {
        if (!StartTlsSession(client) || !Run(client, [&] { client.Quit(); }))
            return 1;
        reused += client.SslSocket()->SslSessionReused() ? 1 : 0;
    }
    // sessions_per_s divides by the whole run, connect and QUIT included, while
    // starttls_handshakes_per_s divides by handshakeSeconds: 100 sessions in 2.0 s, 0.5 s of it in
    // STARTTLS, print 50.0 and 200.0.
    std::printf("sessions=%d resumed=%d wall_s=%.3f sessions_per_s=%.1f "
                "starttls_handshakes_per_s=%.1f cpu_s=%.3f\n",
                n, reused, wall(), n / wall(), n / handshakeSeconds, CpuSeconds() - cpuStart);
    return 0;
}
