/*
 * Builds the static table of command-line options, where each row holds its names, whether it
 * takes a value, its --help section, synopsis, description and a handler that writes into a
 * ParseState. The table is made once, on the first call to OptionTable, and lives until the
 * program ends, so the row pointers FindOption hands out stay valid. FindOption serves the
 * parser's lookup by exact name, and OptionHelp lays out one section's rows in the two-column
 * --help form. Handlers only record values; the checks between options happen after all arguments
 * are read.
 */
#include "cli/option_table.h"

#include "cli/values.h"

#include <algorithm>

namespace cli {

namespace {

using S = HelpSection;

// The left column of --help is this wide; a longer synopsis stands on a line of its own.
constexpr std::size_t kSynopsisWidth = 24;
// Counted from the start of the line; the synopsis begins after a two-space indent, so a synopsis
// of up to kSynopsisWidth characters still leaves at least two spaces before its description.
constexpr std::size_t kDescriptionColumn = 28;

// Called only from OptionTable's static initializer. Rows are grouped by section in the order
// --help prints them, and FindOption searches them in this same order.
std::vector<OptionRow> MakeTable() {
    // These std::string copies let the descriptions below join string literals to the variable
    // names with operator+.
    const std::string proxyPasswordVariable = kProxyPasswordVariable;
    const std::string passwordVariable = kPasswordVariable;
    const std::string tokenVariable = kTokenVariable;
    // Each handler is a lambda without captures, because OptionRow stores a plain function
    // pointer; everything a handler needs reaches it through the ParseState argument.
    return {
        // Server
        {{"-s", "--server"},
         true,
         S::Server,
         "-s, --server HOST[:PORT]",
         "SMTP server (an IPv6 address in brackets: [::1]:25)",
         [](ParseState& st, const std::string& v) { st.serverValue = v; }},
        {{"-p", "--port"},
         true,
         S::Server,
         "-p, --port PORT",
         "port (default 25, or 465 with --tls-on-connect); --diagnose takes\n"
         "a list: --port 25,587 or the option repeated",
         [](ParseState& st, const std::string& v) { st.portTexts.push_back(v); }},
        {{"--starttls", "--tls", "-tls"},
         false,
         S::Server,
         "    --starttls, --tls",
         "upgrade the session with STARTTLS (never falls back to clear text)",
         [](ParseState& st, const std::string&) {
             // The flag is kept next to the TLS mode because a later --tls-on-connect would
             // overwrite the mode; the parser sees both flags and refuses the pair.
             st.startTls = true;
             st.result.send.tls = sendmail::TlsMode::StartTls;
         }},
        {{"--tls-on-connect", "--tlsc", "--implicit-tls"},
         false,
         S::Server,
         "    --tls-on-connect, --tlsc",
         "TLS from the first byte (implicit TLS, usually port 465)",
         [](ParseState& st, const std::string&) {
             st.implicitTls = true;
             st.result.send.tls = sendmail::TlsMode::Implicit;
         }},
        {{"--cacert", "--ca-file"},
         true,
         S::Server,
         "    --cacert FILE",
         "trust the authorities in this PEM file instead of the system's;\n"
         "the certificate must also match the server name",
         [](ParseState& st, const std::string& v) { st.result.send.caFile = v; }},
        {{"--timeout"},
         true,
         S::Server,
         "    --timeout SECONDS",
         "time limit of each step (default 15; 0 means none)",
         [](ParseState& st, const std::string& v) {
             // Zero passes, meaning no limit as the description says; only negative values are
             // refused here.
             st.result.send.timeoutSeconds = IntFromText(v);
             if (st.result.send.timeoutSeconds < 0)
                 throw UsageError("timeout must not be negative");
         }},
        {{"-x", "--proxy"},
         true,
         S::Server,
         "-x, --proxy URL",
         "socks4://, socks4a://, socks5:// or http:// [USER[:PASS]@]HOST[:PORT];\n"
         "USER and PASS percent-encoded as in any URL (@ %40, : %3A, / %2F, % %25)",
         [](ParseState& st, const std::string& v) {
             // The password flag travels with the send options; ResolveSecrets later takes the
             // proxy password from the environment only while that flag is false and a proxy user
             // is set.
             ParseProxy(v, st.result.send, st.secrets.proxyPasswordGiven);
         }},
        {{"--proxy-user"},
         true,
         S::Server,
         "    --proxy-user USER[:PASS]",
         "the proxy's password, when neither gives one, comes from the\n"
         "environment variable " +
             proxyPasswordVariable,
         [](ParseState& st, const std::string& v) {
             sendmail::SendOptions& o = st.result.send;
             // The text is split at the first colon, so the password may itself hold colons:
             // 'bob:pa:ss' gives user 'bob' and password 'pa:ss'. Without a colon, find returns
             // npos, substr keeps the whole text as the user, and the password stays empty with
             // the flag false, which leaves room for the environment variable. 'bob:' sets the
             // flag with an empty password, and the environment then does not override it.
             const std::size_t colon = v.find(':');
             o.proxyUser = v.substr(0, colon);
             st.secrets.proxyPasswordGiven = colon != std::string::npos;
             o.proxyPassword = st.secrets.proxyPasswordGiven ? v.substr(colon + 1) : "";
         }},

        // Authentication
        {{"-a", "--auth"},
         true,
         S::Authentication,
         "-a, --auth TYPE",
         "none, plain, login, cram-md5, cram-sha1, ntlm, auto, or the window's\n"
         "names smtpAuthNone ... smtpAuthAutoSelect (default: auto with\n"
         "--user, else none); also scram-sha-256, scram-sha-1, xoauth2 and\n"
         "oauthbearer, which auto never picks",
         [](ParseState& st, const std::string& v) {
             // The name is kept as text and converted by AuthTypeOf only after all arguments are
             // read; authGiven tells the parser whether to pick the default instead, which is auto
             // with a login and none without one.
             st.authName = v;
             st.authGiven = true;
         }},
        {{"-u", "--user", "--login", "--auth-user"},
         true,
         S::Authentication,
         "-u, --user, --login NAME",
         "login name",
         [](ParseState& st, const std::string& v) { st.result.send.login = v; }},
        {{"--password", "--auth-password"},
         true,
         S::Authentication,
         "    --password TEXT",
         "password; better kept off the command line, where other users\n"
         "can see it: set " +
             passwordVariable +
             " instead, or type it at\n"
             "the prompt (no echo) that appears when neither is given;\n"
             "without a terminal a missing password is an error (exit 2)",
         [](ParseState& st, const std::string& v) { st.secrets.password = v; }},
        {{"--check-auth"},
         false,
         S::Authentication,
         "    --check-auth",
         "log in and quit without sending anything (no MAIL FROM, RCPT TO\n"
         "or DATA): checks relay credentials; --from and --to are not needed",
         [](ParseState& st, const std::string&) { st.result.checkAuth = true; }},
        {{"--oauth2-token"},
         true,
         S::Authentication,
         "    --oauth2-token TOKEN",
         "OAuth 2.0 access token for xoauth2 and oauthbearer; or set\n" + tokenVariable +
             ", or type it at the prompt (no echo)",
         [](ParseState& st, const std::string& v) { st.secrets.token = v; }},

        // Message
        {{"-f", "--from"},
         true,
         S::Message,
         "-f, --from ADDRESS",
         "sender (MAIL FROM and the From header); without it the login,\n"
         "when that is an address",
         [](ParseState& st, const std::string& v) { st.result.send.from = v; }},
        {{"-t", "--to"},
         true,
         S::Message,
         "-t, --to ADDRESS",
         "recipient; repeat it, or separate addresses with ',' or ';'",
         [](ParseState& st, const std::string& v) { st.recipients.push_back(v); }},
        {{"--subject"},
         true,
         S::Message,
         "    --subject TEXT",
         "subject (default \"Test\")",
         [](ParseState& st, const std::string& v) { st.result.send.subject = v; }},
        {{"--body"},
         true,
         S::Message,
         "    --body TEXT",
         "body text; @FILE reads a file, - reads standard input\n"
         "(default \"Hello,\" and \"world!\")",
         [](ParseState& st, const std::string& v) { st.bodyValue = v; }},
        {{"--body-file"},
         true,
         S::Message,
         "    --body-file FILE",
         "the same as --body @FILE",
         [](ParseState& st, const std::string& v) { st.bodyValue = "@" + v; }},
        {{"--attach"},
         true,
         S::Message,
         "    --attach FILE",
         "attach a file; repeat for more",
         [](ParseState& st, const std::string& v) { st.result.send.attachments.push_back(v); }},
        {{"--charset"},
         true,
         S::Message,
         "    --charset NAME",
         "charset of subject and body on the wire (default UTF-8);\n"
         "the texts themselves are read in the locale's encoding",
         [](ParseState& st, const std::string& v) { st.result.send.charset = v; }},

        // Output
        {{"--trace"},
         false,
         S::Output,
         "    --trace",
         "show the dialogue on standard error: \"> \" commands, \"< \" replies,\n"
         "\"* \" other news; credentials of the AUTH exchange show as ****",
         [](ParseState& st, const std::string&) { st.result.trace = true; }},
        {{"-h", "--help"},
         false,
         S::Output,
         "-h, --help",
         "this text",
         [](ParseState& st, const std::string&) { st.result.help = true; }},
        {{"--version"},
         false,
         S::Output,
         "    --version",
         "version",
         [](ParseState& st, const std::string&) { st.result.version = true; }},

        // The settings diagnosis
        {{"--diagnose"},
         false,
         S::Diagnosis,
         "    --diagnose",
         "instead of sending, probe the server: every port (the ones\n"
         "given, else 25, 465, 587 and 2525) at once, with and without TLS,\n"
         "its certificate, and with --user each login mechanism (AUTH only,\n"
         "no message); prints a table per port, findings with a fix each,\n"
         "and the settings to use. --timeout bounds the whole run.",
         [](ParseState& st, const std::string&) { st.result.diagnose.on = true; }},
        {{"--json"},
         false,
         S::Diagnosis,
         "    --json",
         "the report as JSON instead (schema: docs/diagnosis.schema.json)",
         [](ParseState& st, const std::string&) { st.result.diagnose.json = true; }},
        {{"--allow-clear-auth"},
         false,
         S::Diagnosis,
         "    --allow-clear-auth",
         "also try mechanisms offered only in clear text (the password\n"
         "then travels unprotected)",
         [](ParseState& st, const std::string&) { st.result.diagnose.allowClearAuth = true; }},
        {{"--allow-unverified"},
         false,
         S::Diagnosis,
         "    --allow-unverified",
         "also log in over TLS whose certificate does not verify",
         [](ParseState& st, const std::string&) { st.result.diagnose.allowUnverified = true; }},
        {{"--address"},
         true,
         S::Diagnosis,
         "    --address ADDRESS",
         "with --diagnose: find the servers from the address's domain\n"
         "(SRV records, autoconfig files, MX, guesses) and probe each;\n"
         "an address given to --server is read the same way",
         [](ParseState& st, const std::string& v) { st.result.diagnose.address = v; }},
        {{"--trust-host"},
         true,
         S::Diagnosis,
         "    --trust-host HOST",
         "with --address: a found host outside the address's domain that\n"
         "may still be sent the password (may be repeated)",
         [](ParseState& st, const std::string& v) { st.result.diagnose.trustHosts.push_back(v); }},
    };
}

} // namespace

// A function-local static is initialized once, on the first call, and C++11 makes that
// initialization thread-safe. The span views that vector, so the span and every row address stay
// valid for the rest of the program.
std::span<const OptionRow> OptionTable() {
    static const std::vector<OptionRow> table = MakeTable();
    return table;
}

// A linear scan compares whole names exactly, with no prefix matching, and the first row in table
// order wins. A '--name=value' argument must be split before the call, and a joined short form
// such as '-p587' is not found here.
const OptionRow* FindOption(std::string_view name) {
    for (const OptionRow& row : OptionTable())
        if (std::find(row.names.begin(), row.names.end(), name) != row.names.end())
            return &row;
    return nullptr;
}

// Rows of other sections are skipped, so a section with no rows yields an empty string. Each entry
// ends with its own line break.
std::string OptionHelp(HelpSection section) {
    std::string out;
    for (const OptionRow& row : OptionTable()) {
        if (row.section != section)
            continue;
        out += "  ";
        out += row.synopsis;
        // '-s, --server HOST[:PORT]' is exactly 24 characters long, so it gets 28 - 2 - 24 = 2
        // spaces and the description follows on the same line. '    --tls-on-connect, --tlsc' is
        // 28 characters long, so its description moves to the next line, indented 28 spaces. The
        // else branch cannot go below zero, because the synopsis there is at most 24 characters.
        if (row.synopsis.size() > kSynopsisWidth)
            out += "\n" + std::string(kDescriptionColumn, ' ');
        else
            out += std::string(kDescriptionColumn - 2 - row.synopsis.size(), ' ');
        // The description is copied character by character, with an indent after each embedded
        // line break, so continuation lines align under the first line at column 28. The last line
        // gets no indent, only the line end added after the loop.
        for (char c : row.description) {
            out += c;
            if (c == '\n')
                out += std::string(kDescriptionColumn, ' ');
        }
        out += '\n';
    }
    return out;
}

} // namespace cli
