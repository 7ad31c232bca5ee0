// The command-line program: one send with the window's procedure, for scripts and machines
// without a display.

#include "app/log_line.h"
#include "app/send_mail.h"
#include "cli/diagnose_main.h"
#include "cli/hints.h"
#include "cli/options.h"
#include "net/idna.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

// 1024 × 1024 bytes: a message expected to weigh less draws no progress line.
constexpr std::uint64_t kProgressFrom = 1024 * 1024;

// std::endl flushes, so the line reaches a pipe at once.
void PrintLogLine(const std::string& text) {
    std::cout << sendmail::LogLine(text) << std::endl;
}

// "\rSending: 12.3 of ~27.4 MB (45%)", redrawn at most ten times a second.
std::function<void(std::uint64_t)> ProgressLine(std::uint64_t expected) {
    // Every copy of the returned function shares this pointer, so the time of the last redraw
    // survives copies. It starts at the clock's epoch, so the first call always draws.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [expected, last](std::uint64_t sent) {
        auto now = std::chrono::steady_clock::now();
        if (now - *last < std::chrono::milliseconds(100))
            return;
        *last = now;
        // Capped at 99, since expected is only an estimate and sent may pass it: 13,700,000 of
        // 27,400,000 bytes gives 50, and 30,000,000 gives 99. expected is never zero here, because
        // main installs this only from kProgressFrom up.
        unsigned percent =
            static_cast<unsigned>(std::min<std::uint64_t>(99, sent * 100 / expected));
        char done[32], total[32];
        // Megabytes of 1,000,000 bytes, with one decimal: 13,700,000 prints 13.7.
        std::snprintf(done, sizeof done, "%.1f", static_cast<double>(sent) / 1e6);
        std::snprintf(total, sizeof total, "%.1f", static_cast<double>(expected) / 1e6);
        std::fputs(("\r" + platform::Fill(cli::Texts().Tr("Sending: {1} of ~{2} MB ({3}%)"),
                                          {done, total, std::to_string(percent)}))
                       .c_str(),
                   stderr);
        std::fflush(stderr);
    };
}

// "host:port", an IPv6 address in brackets.
// "прокси.рф:1080 (xn--h1aigbl0e.xn--p1ai)": an international name with the name it was sent as.
std::string HostPort(const std::string& host, const std::string& port) {
    std::string shown =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + port;
    // The ASCII form is added only when the conversion succeeds and DescribeHost shows something
    // other than the name itself.
    const net::IdnaResult ascii = net::ToAsciiDomain(host);
    if (ascii.ok && net::DescribeHost(host, ascii.ascii) != host)
        shown += " (" + ascii.ascii + ")";
    return shown;
}

} // namespace

int main(int argc, char** argv) {
    // Takes the locale from the environment, which Texts needs before its first lookup.
    std::setlocale(LC_ALL, "");
    const std::string program = "smtptest-cli";
    cli::CliOptions options;
    try {
        options = cli::ParseArguments(std::vector<std::string>(argv + 1, argv + argc),
                                      cli::SystemEnvironment());
    } catch (const std::exception& e) {
        // On standard error, so that standard output holds only what was asked for (--json).
        std::cerr << sendmail::LogLine(std::string("Ошибка: ") + e.what()) << "\n"
                  << platform::Fill(cli::Texts().Tr("Try '{1} --help' for more information."),
                                    {program})
                  << std::endl;
        return cli::kExitUsage;
    }
    if (options.help) {
        std::cout << cli::HelpText(program) << cli::DiagnoseHelpText(program);
        return cli::kExitOk;
    }
    if (options.version) {
        std::cout << program << " 1.0" << std::endl;
        return cli::kExitOk;
    }

    // The diagnosis returns before the send's trace and progress are set up; DiagnosisOptions
    // installs a trace of its own.
    if (options.diagnose.on)
        return cli::RunDiagnosis(options);

    sendmail::SendOptions& send = options.send;
    if (options.trace)
        send.onTrace = [](const std::string& line) { std::cerr << line << std::endl; };
    // Only for a message of at least 1 MiB, and only when standard error is a terminal, so
    // redirected output gets no carriage-return redraws.
    bool progress = options.expectedBytes >= kProgressFrom && ::isatty(STDERR_FILENO) == 1;
    if (progress)
        send.onProgress = ProgressLine(options.expectedBytes);

    int code = cli::kExitOk;
    std::string outcome;
    std::vector<std::string> hints;
    try {
        if (options.checkAuth) {
            sendmail::CheckAuth(send);
            outcome = "Вход на " + send.host + " под именем " + send.login +
                      " выполнен; письмо не отправлялось";
        } else {
            sendmail::SendMail(send);
            outcome = "Отправка на " + send.host + " -> " + send.to + " выполнена";
        }
    } catch (const sendmail::SendError& e) {
        outcome = std::string("Ошибка: ") + e.what();
        // An unreachable proxy replaces the reason with one that names the proxy's host and port.
        if (!e.ProxyUnreachable().empty())
            outcome = "Ошибка: Ошибка подключения: proxy " +
                      HostPort(send.proxyHost, send.proxyPort) +
                      " cannot be reached: " + e.ProxyUnreachable();
        // A failed step maps to its own exit code; an error that names no step gives 1.
        code = e.HasStep() ? cli::ExitCodeFor(e.Step()) : cli::kExitOther;
        hints = cli::HintLines(e, options, program);
    } catch (const std::exception& e) {
        outcome = std::string("Ошибка: ") + e.what();
        code = cli::kExitOther;
    }
    // A carriage return and the ANSI erase-to-end-of-line clear the progress text, so the log line
    // starts on a clean line.
    if (progress)
        std::fputs("\r\033[K", stderr);
    PrintLogLine(outcome);
    // The outcome line stays the window's; what may help comes after it, apart.
    for (const std::string& hint : hints)
        std::cerr << hint << std::endl;
    return code;
}
