#include "cli/options.h"

#include "cli/option_table.h"
#include "cli/secrets.h"
#include "cli/values.h"
#include "mime/charsets.h"
#include "platform/int_text.h"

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

CliOptions ParseArguments(const std::vector<std::string>& args, const Environment& env) {
    ParseState st;
    CliOptions& result = st.result;
    sendmail::SendOptions& o = result.send;
    o.subject = "Test";
    o.body = "Hello,\r\nworld!";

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
    }
    if (result.help || result.version)
        return result;
    if (st.startTls && st.implicitTls)
        throw UsageError("--starttls and --tls-on-connect exclude each other: STARTTLS upgrades a "
                         "clear-text session, --tls-on-connect speaks TLS from the first byte");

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
    if (st.portText)
        o.port = IntFromText(*st.portText);
    else if (!serverPort.empty())
        o.port = IntFromText(serverPort);
    else
        o.port = o.tls == sendmail::TlsMode::Implicit ? 465 : 25;
    if (o.port < 1 || o.port > 65535)
        throw UsageError("port " + std::to_string(o.port) + " is out of range (1-65535)");
    if (o.host.empty() && result.diagnose.address.empty())
        throw UsageError("no server given: use --server HOST[:PORT]");
    if (result.checkAuth && result.diagnose.on)
        throw UsageError("--check-auth and --diagnose exclude each other");
    if (result.checkAuth && o.authType == smtp::TSmtpAuthType::smtpAuthNone)
        throw UsageError("--check-auth needs a login: use --user NAME");
    result.diagnose.portGiven = st.portText || !serverPort.empty();
    if (st.recipients.empty() && !result.checkAuth && !result.diagnose.on)
        throw UsageError("no recipient given: use --to ADDRESS");
    for (const std::string& r : st.recipients)
        o.to += (o.to.empty() ? "" : ", ") + r;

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
