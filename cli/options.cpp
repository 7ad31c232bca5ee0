#include "cli/options.h"

#include "cli/option_table.h"
#include "cli/secrets.h"
#include "cli/values.h"
#include "mime/charsets.h"
#include "platform/int_text.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace cli {

int ExitCodeFor(sendmail::SendStep step) {
    switch (step) {
    case sendmail::SendStep::Connect:
        return kExitConnect;
    case sendmail::SendStep::Ehlo:
        return kExitEhlo;
    case sendmail::SendStep::StartTls:
        return kExitStartTls;
    case sendmail::SendStep::Auth:
        return kExitAuth;
    case sendmail::SendStep::MailFrom:
        return kExitMailFrom;
    case sendmail::SendStep::RcptTo:
        return kExitRcptTo;
    case sendmail::SendStep::Data:
        return kExitData;
    case sendmail::SendStep::Quit:
        return kExitQuit;
    }
    return kExitOther;
}

Environment SystemEnvironment() {
    Environment env;
    env.getEnv = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
    env.askPassword = AskOnTerminal;
    env.readStdin = [] {
        std::ostringstream all;
        all << std::cin.rdbuf();
        return all.str();
    };
    return env;
}

namespace {

// Where an option is used: its section says it (the message's options belong to a send, the
// diagnosis's own to --diagnose); the rest serve both. The sender serves both: the diagnosis
// says where that address can be used.
bool SendOnly(const OptionRow& row) {
    return row.section == HelpSection::Message && row.names.back() != "--from";
}
bool DiagnoseOnly(const OptionRow& row) {
    return row.section == HelpSection::Diagnosis && !row.names.empty() &&
           row.names.front() != "--diagnose";
}

// "-sHOST", "-p587": a one-letter option that takes a value, with the value joined to it.
const OptionRow* JoinedShortOption(const std::string& arg, std::string& value) {
    if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-')
        return nullptr;
    const OptionRow* row = FindOption(arg.substr(0, 2));
    if (!row || !row->takesValue)
        return nullptr;
    value = arg.substr(2);
    return row;
}

// The ports of every --port value ("25,587", the option repeated), each once.
std::vector<int> PortList(const std::vector<std::string>& texts) {
    std::vector<int> ports;
    for (const std::string& text : texts) {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            const int port = IntFromText(text.substr(start, comma - start));
            if (port < 1 || port > 65535)
                throw UsageError("port " + std::to_string(port) + " is out of range (1-65535)");
            if (std::find(ports.begin(), ports.end(), port) == ports.end())
                ports.push_back(port);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return ports;
}

// An address as a sender needs it: a local part, '@' and a domain.
bool IsAddress(const std::string& text) {
    const std::size_t at = text.rfind('@');
    return at != std::string::npos && at > 0 && at + 1 < text.size();
}

} // namespace

CliOptions ParseArguments(const std::vector<std::string>& args, const Environment& env) {
    ParseState st;
    CliOptions& result = st.result;
    sendmail::SendOptions& o = result.send;
    o.subject = "Test";
    o.body = "Hello,\r\nworld!";

    // The options given, each with the name it was given as, for the checks between them.
    std::vector<std::pair<const OptionRow*, std::string>> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (std::size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        const OptionRow* row = FindOption(arg);
        if (!row) {
            std::string joined;
            row = JoinedShortOption(arg, joined);
            if (row) {
                inlineValue = joined;
                arg = arg.substr(0, 2);
            }
        }
        if (!row)
            throw UsageError("unknown option '" + arg + "'");
        std::string value;
        if (row->takesValue) {
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 >= args.size())
                throw UsageError("option '" + arg + "' needs a value");
            else
                value = args[++i];
        } else if (inlineValue) {
            throw UsageError("option '" + arg + "' takes no value");
        }
        row->handle(st, value);
        given.emplace_back(row, arg);
    }
    if (result.help || result.version)
        return result;
    if (st.startTls && st.implicitTls)
        throw UsageError("--starttls and --tls-on-connect exclude each other: STARTTLS upgrades a "
                         "clear-text session, --tls-on-connect speaks TLS from the first byte");
    if (result.checkAuth && result.diagnose.on)
        throw UsageError("--check-auth and --diagnose exclude each other");
    // An option that does nothing in the chosen mode is refused, not ignored: the user meant
    // something by it.
    for (const auto& [row, name] : given) {
        if (result.diagnose.on && SendOnly(*row))
            throw UsageError(name + " does not apply to --diagnose, which sends no message");
        if (!result.diagnose.on && DiagnoseOnly(*row))
            throw UsageError(name + " applies to --diagnose only");
    }

    // The same checks, in the same order, as the window makes before sending: the
    // authentication name, then the port.
    if (st.authGiven)
        o.authType = AuthTypeOf(st.authName);
    else
        o.authType = o.login.empty() ? smtp::TSmtpAuthType::smtpAuthNone
                                     : smtp::TSmtpAuthType::smtpAuthAutoSelect;
    // An address where a server is expected: the diagnosis finds the servers from its domain.
    if (result.diagnose.on && result.diagnose.address.empty() &&
        st.serverValue.find('@') != std::string::npos) {
        result.diagnose.address = st.serverValue;
        st.serverValue.clear();
    }
    if (!result.diagnose.address.empty() && !result.diagnose.on)
        throw UsageError("--address needs --diagnose");
    if (!result.diagnose.trustHosts.empty() && result.diagnose.address.empty())
        throw UsageError("--trust-host needs --diagnose --address");
    std::string serverPort;
    SplitServer(st.serverValue, o.host, serverPort);
    std::vector<int> ports = PortList(st.portTexts);
    if (!serverPort.empty()) {
        const int fromServer = IntFromText(serverPort);
        if (fromServer < 1 || fromServer > 65535)
            throw UsageError("port " + std::to_string(fromServer) + " is out of range (1-65535)");
        if (!ports.empty() && ports != std::vector<int>{fromServer})
            throw UsageError("--port " + st.portTexts.front() + " and the port in --server " +
                             st.serverValue + " disagree: give the port once");
        ports = {fromServer};
    }
    if (ports.size() > 1 && !result.diagnose.on)
        throw UsageError("--port: a send uses one port; a list of ports is for --diagnose");
    if (!ports.empty())
        o.port = ports.front();
    else
        o.port = o.tls == sendmail::TlsMode::Implicit ? 465 : 25;
    if (o.port < 1 || o.port > 65535)
        throw UsageError("port " + std::to_string(o.port) + " is out of range (1-65535)");
    if (o.host.empty() && result.diagnose.address.empty())
        throw UsageError("no server given: use --server HOST[:PORT]");
    if (result.checkAuth && o.authType == smtp::TSmtpAuthType::smtpAuthNone)
        throw UsageError("--check-auth needs a login: use --user NAME");
    result.diagnose.portGiven = !ports.empty();
    result.diagnose.ports = ports;
    const bool sending = !result.checkAuth && !result.diagnose.on;
    if (st.recipients.empty() && sending)
        throw UsageError("no recipient given: use --to ADDRESS");
    for (const std::string& r : st.recipients)
        o.to += (o.to.empty() ? "" : ", ") + r;
    // A message without a sender would go out as MAIL FROM:<> with no From: header, which
    // servers treat as a bounce; the login stands in when it is an address.
    if (sending && o.from.empty()) {
        if (!IsAddress(o.login))
            throw UsageError("no sender given: use --from ADDRESS (without it the login is the "
                             "sender, when it is an address)");
        o.from = o.login;
    }

    unsigned codePage = 0;
    if (!mime::MimeNameToCodePage(o.charset, codePage))
        throw UsageError("Charset \"" + o.charset + "\" is not supported");
    if (!o.caFile.empty())
        ReadableFileSize(o.caFile, "CA file");
    if (st.bodyValue && st.bodyValue->starts_with("@")) {
        // Read while the message goes out, whatever its size; checked now, so that a file that
        // cannot be read stops the program before it connects.
        o.bodyFile = st.bodyValue->substr(1);
        result.expectedBytes = ReadableFileSize(o.bodyFile, "body file");
    } else {
        if (st.bodyValue)
            o.body = ReadBody(*st.bodyValue, env);
        result.expectedBytes = o.body.size();
    }
    for (const std::string& file : o.attachments) {
        // Base64 grows by a third, and every 76 characters by a line end.
        std::uint64_t size = ReadableFileSize(file, "attachment");
        result.expectedBytes += size / 3 * 4 * 78 / 76 + 1024;
    }

    ResolveSecrets(st.secrets, result, env);
    return result;
}

} // namespace cli
