// Sends mail to an SMTP server on loopback with our client, for the side-by-side runs of
// bench/compare_clients.py:
//   smtp_driver messages <port> <count> <body file>   count messages on one connection
//   smtp_driver text <port> <body file>               one message whose text is the file
//   smtp_driver stream <port> <body file>             the same, the lines read by OnGetData
//   smtp_driver file <port> <body file>               the same, the file read by the client
//                                                     while it sends (SetMailMessageFile)
//   smtp_driver attach <port> <file>                  one message with the file attached
// Prints the number of message lines handed to the socket; exit status 0 when every message
// was accepted.

#include "platform/event_loop.h"
#include "smtp/body.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace smtp;

namespace {

// The file read at once and cut into lines of exactly their size, as a caller that loads a
// large text would do it.
std::vector<std::string> FileLines(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s messages <port> <count> <body file>\n"
                 "       %s text|stream|file <port> <body file>\n"
                 "       %s attach <port> <file>\n",
                 self, self, self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return Usage(argv[0]);
    const std::string mode = argv[1];
    int messages = 1;
    std::FILE* body = nullptr;
    TSmtpCli client;
    client.SetHost("127.0.0.1");
    client.SetPort(argv[2]);
    client.SetSignOn("bench.local");
    client.SetFromName("bench@example.org");
    client.SetRcptName({"sink@example.org"});
    client.SetHdrFrom("bench@example.org");
    client.SetHdrTo("sink@example.org");
    client.SetHdrSubject("benchmark");
    if (mode == "messages" && argc == 5) {
        messages = std::atoi(argv[3]);
        client.SetMailMessage(FileLines(argv[4]));
    } else if (mode == "text" && argc == 4) {
        client.SetMailMessage(FileLines(argv[3]));
    } else if (mode == "stream" && argc == 4) {
        // A big body is streamed: each line is read from the file when the pump asks for it.
        body = std::fopen(argv[3], "rb");
        if (!body)
            return Usage(argv[0]);
        client.OnGetData = [&](TCustomSmtpClient*, int, char* line, int maxLen, bool& more) {
            if (!std::fgets(line, maxLen, body)) {
                more = false;
                return;
            }
            std::size_t n = std::strlen(line);
            while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
                line[--n] = '\0';
        };
    } else if (mode == "file" && argc == 4) {
        client.SetMailMessageFile(argv[3]);
    } else if (mode == "attach" && argc == 4) {
        client.SetMailMessage({"A file is attached."});
        client.SetEmailFiles({argv[3]});
    } else {
        return Usage(argv[0]);
    }

    // Connect, EHLO, then the Mail chain (MAIL FROM, RCPT TO, DATA) once per message, then QUIT.
    enum { kConnect, kEhlo, kMail, kQuit } step = kConnect;
    int sent = 0;
    int failed = 0;
    bool finished = false;
    long lines = 0;
    client.OnMessageDataSent = [&](TCustomSmtpClient*, int) { ++lines; };
    client.OnRequestDone = [&](TCustomSmtpClient* c, TSmtpRequest, std::uint16_t code) {
        if (code != 0 && step != kQuit) {
            std::fprintf(stderr, "step %d failed: %s\n", static_cast<int>(step),
                         c->ErrorMessage().c_str());
            failed = 1;
            finished = true;
            return;
        }
        switch (step) {
        case kConnect:
            step = kEhlo;
            c->Ehlo();
            break;
        case kEhlo:
            step = kMail;
            c->Mail();
            break;
        case kMail:
            if (++sent < messages) {
                c->Mail();
            } else {
                step = kQuit;
                c->Quit();
            }
            break;
        case kQuit:
            finished = true;
            break;
        }
    };

    client.Connect();
    auto& loop = platform::EventLoop::Current();
    while (!finished) {
        loop.WaitForInput(1000);
        loop.ProcessPending();
    }
    if (body)
        std::fclose(body);
    std::printf("lines=%ld messages=%d\n", lines, sent);
    return failed;
}
