// Whole-program measurements of the blocking layer; run by sync_client.sh.
//
//   sync_client idle <seconds>       a blocking wait on a server that never answers: CPU time
//                                    the wait burns (it should sleep, not poll)
//   sync_client send <port> <count>  <count> messages with the blocking operations on one
//                                    connection: wall time
#include "smtp/sync_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace smtp;

namespace {

// Process CPU time so far, user plus system, in milliseconds: 1 s user, 0 s system, 250000 µs user
// and 500000 µs system give 1000 + 750 = 1750.
double CpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A monotonic clock, so a change of the system clock during the wait does not skew the measured
// span.
double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int Idle(int seconds) {
    // A listener whose connections the kernel accepts and nobody ever serves.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind takes any free loopback port and getsockname reads back the one
    // chosen. Nothing ever accepts from the listener, yet the kernel completes connections into
    // its backlog. The client therefore connects and then waits for a greeting that never comes.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    TSyncSmtpCli client;
    client.SetHost("127.0.0.1");
    client.SetPort(std::to_string(ntohs(addr.sin_port)));
    client.SetTimeout(seconds);
    // Only ConnectSync lies between the two readings, so cpu_ms is what the blocking wait itself
    // costs; a small value beside a wall_ms near the timeout means the wait slept.
    const double cpu0 = CpuMs(), wall0 = NowMs();
    const bool ok = client.ConnectSync();
    const double cpu = CpuMs() - cpu0, wall = NowMs() - wall0;
    std::printf("idle wait: result=%s text=\"%s\" wall_ms=%.0f cpu_ms=%.2f\n",
                ok ? "true" : "false", client.ErrorMessage().c_str(), wall, cpu);
    ::close(fd);
    // A failed wait is the expected result here, so the exit status is 0 whatever ConnectSync
    // returned.
    return 0;
}

int Send(const char* port, int count) {
    TSyncSmtpCli client;
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.SetSignOn("bench.local");
    client.SetFromName("bench@example.org");
    client.SetRcptName({"sink@example.org"});
    client.SetHdrFrom("bench@example.org");
    client.SetHdrTo("sink@example.org");
    client.SetHdrSubject("blocking benchmark");
    client.SetMailMessage({"Hello,", "",
                           "this is one of many short messages sent on one connection",
                           "to see what a blocking session costs per message.", "", "Bench"});
    // The clock starts before the connection, so the printed seconds cover connect, EHLO, every
    // message and QUIT; QUIT's outcome does not change the exit status.
    const double start = NowMs();
    if (!client.ConnectSync() || !client.EhloSync()) {
        std::fprintf(stderr, "open failed: %s\n", client.ErrorMessage().c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (!client.MailFromSync() || !client.RcptToSync() || !client.DataSync()) {
            std::fprintf(stderr, "message %d failed: %s\n", i, client.ErrorMessage().c_str());
            return 1;
        }
    }
    client.QuitSync();
    std::printf("%.3f\n", (NowMs() - start) / 1e3);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "idle")
        return Idle(std::atoi(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "send")
        return Send(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s idle <seconds> | send <port> <count>\n", argv[0]);
    return 2;
}
