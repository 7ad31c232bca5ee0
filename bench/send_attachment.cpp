// Sends one message with a file attached to an SMTP server and prints the wall time and the peak
// resident memory, for comparison with other clients on the same sink:
//   send_attachment <port> <file>

#include "platform/event_loop.h"
#include "smtp/body.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

using namespace smtp;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <file>\n", argv[0]);
        return 2;
    }
    TSmtpCli client;
    client.SetHost("127.0.0.1");
    client.SetPort(argv[1]);
    client.SetSignOn("bench.local");
    client.SetFromName("bench@example.org");
    client.SetRcptName({"sink@example.org"});
    client.SetHdrFrom("bench@example.org");
    client.SetHdrTo("sink@example.org");
    client.SetHdrSubject("attachment benchmark");
    client.SetMailMessage({"A file is attached."});
    client.SetEmailFiles({argv[2]});

    // connect -> EHLO -> MAIL FROM, RCPT TO, DATA (the Mail chain) -> QUIT
    int step = 0;
    int failed = 0;
    bool finished = false;
    long lines = 0;
    client.OnMessageDataSent = [&](TCustomSmtpClient*, int) { ++lines; };
    client.OnRequestDone = [&](TCustomSmtpClient* c, TSmtpRequest, std::uint16_t code) {
        if (code != 0 && step != 3) {
            std::fprintf(stderr, "step %d failed: %s\n", step, c->ErrorMessage().c_str());
            failed = 1;
            finished = true;
            return;
        }
        switch (step++) {
        case 0:
            c->Ehlo();
            break;
        case 1:
            c->Mail();
            break;
        case 2:
            c->Quit();
            break;
        default:
            finished = true;
        }
    };

    const auto start = std::chrono::steady_clock::now();
    client.Connect();
    auto& loop = platform::EventLoop::Current();
    while (!finished) {
        loop.WaitForInput(1000);
        loop.ProcessPending();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("wall_s=%.3f peak_rss_kb=%ld lines=%ld\n", seconds, ru.ru_maxrss, lines);
    return failed;
}
