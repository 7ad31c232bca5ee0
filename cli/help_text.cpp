// The text of --help: what the program does and how it ends, around the options' own entries,
// which come from the option table.

#include "cli/help_text.h"

#include "cli/option_table.h"

namespace cli {

// Adjacent string literals join at compile time, so each + joins onto a std::string. The first
// one, "Usage: " + p, creates that string, and every later piece is appended to it. Each section's
// entries come from OptionHelp for that HelpSection, so they follow the option table.
std::string HelpText(const std::string& program) {
    const std::string& p = program;
    // The listed exit codes are the values of ExitCode in cli_options.h, 0 to 10. "Large messages"
    // are those that main expects to weigh at least 1 MiB on the wire.
    return "Usage: " + p +
           " --server HOST[:PORT] --to ADDRESS [options]\n"
           "       " +
           p +
           " --server HOST[:PORT] --check-auth --user NAME [options]\n"
           "\n"
           "Sends one test message through an SMTP server and prints the outcome as one log line,\n"
           "the same line the window writes: local date and time, \" - \", then\n"
           "\"Отправка на HOST -> RECIPIENTS выполнена\" or \"Ошибка: \" and the reason.\n"
           "After a failed step, hint lines on standard error name the option that likely helps.\n"
           "An option's value follows it (-s HOST, --port 587), is joined to a one-letter\n"
           "option (-sHOST, -p587) or follows '=' (--port=587). An option that does not apply\n"
           "(a --diagnose option on a send, a message option on --diagnose) is refused.\n"
           "\n"
           "Server:\n" +
           OptionHelp(HelpSection::Server) +
           "\n"
           "Authentication:\n" +
           OptionHelp(HelpSection::Authentication) +
           "\n"
           "Message:\n" +
           OptionHelp(HelpSection::Message) +
           "\n"
           "Output:\n" +
           OptionHelp(HelpSection::Output) +
           "  A progress line appears on standard error for large messages when it is a terminal.\n"
           "\n"
           "Exit codes:\n"
           "   0  the message was accepted (with --check-auth: the login) and the session closed\n"
           "   1  another failure\n"
           "   2  bad arguments, unreadable input, no password or no sender (nothing was\n"
           "      connected); the reason goes to standard error\n"
           "   3  connection or greeting failed      7  MAIL FROM refused\n"
           "   4  EHLO failed                        8  RCPT TO refused\n"
           "   5  STARTTLS or the TLS handshake      9  DATA or the message refused\n"
           "   6  authentication failed             10  QUIT failed\n"
           "  5 stands for every TLS handshake and certificate check, implicit TLS's too.\n"
           "\n"
           "Examples:\n"
           "  " +
           p +
           " -s mail.example.com:587 --starttls -u me@example.com -f me@example.com \\\n"
           "      -t you@example.com --subject \"Hello\" --body @message.txt --attach report.pdf\n"
           "  echo \"text\" | " +
           p +
           " -s 127.0.0.1:2525 -f a@example.com -t b@example.com --body -\n"
           "  " +
           p + " -s mail.example.com:587 --starttls -u me@example.com --check-auth\n";
}

// --help prints this after HelpText. The token variable's name comes from kTokenVariable rather
// than being written here. The exit codes 0, 2 and 11 are kExitOk, kExitUsage and
// kExitNothingWorks.
std::string DiagnoseHelpText(const std::string& program) {
    return "\n"
           "Settings diagnosis:\n"
           "  " +
           program + " --diagnose --server HOST [--port 25,587] [--user NAME] [options]\n" +
           OptionHelp(HelpSection::Diagnosis) + "  An access token (--oauth2-token or " +
           kTokenVariable +
           ") adds XOAUTH2 and OAUTHBEARER to the\n"
           "  mechanisms tried; with --auth xoauth2 or oauthbearer the password is optional.\n"
           "  With --from ADDRESS (or a --user that is an address) the findings say per port\n"
           "  whether that address can be used (SMTPUTF8 for a non-ASCII mailbox name).\n"
           "  Exit codes of --diagnose:\n"
           "   0  a working combination was found (with --user: one that logs in)\n"
           "   2  bad arguments\n"
           "  11  no combination worked\n";
}

} // namespace cli
