/*
 * Turns the command line's options into the diagnosis's own and runs one of two probes: discovery,
 * when an address is given, or the diagnosis of the named server. The report goes to standard
 * output as text or JSON. The exit code only tells whether the report recommends a working
 * combination. Texts loads the gettext catalogue once, for the reports and the other command-line
 * texts alike.
 */
#include "cli/diagnose_main.h"

#include "diagnose/diagnosis.h"
#include "diagnose/report_json.h"
#include "diagnose/report_text.h"
#include "discover/discovery.h"
#include "discover/report_json.h"
#include "discover/report_text.h"
#include "platform/messages.h"

#include <iostream>
#include <libintl.h>

namespace cli {

namespace {

constexpr int kDefaultTimeoutSeconds = 15;

diagnose::Options DiagnosisOptions(const CliOptions& options) {
    const sendmail::SendOptions& s = options.send;
    diagnose::Options d;
    // Copies the connection part that the send options share with the diagnosis options; the
    // fields set after it override or add to that part.
    static_cast<smtp::ConnectionSettings&>(d) = s;
    if (options.diagnose.portGiven)
        d.ports = options.diagnose.ports;
    // With implicit TLS, the given ports are also appended to implicitTlsPorts; without --port,
    // both lists keep what diagnose::Options starts with.
    if (options.diagnose.portGiven && s.tls == sendmail::TlsMode::Implicit)
        d.implicitTlsPorts.insert(d.implicitTlsPorts.end(), d.ports.begin(), d.ports.end());
    // Converts seconds to milliseconds, with zero or less meaning the default: --timeout 30 gives
    // 30000, and no timeout gives 15 × 1000 = 15000.
    d.timeoutMs = (s.timeoutSeconds > 0 ? s.timeoutSeconds : kDefaultTimeoutSeconds) * 1000;
    d.allowClearCredentials = options.diagnose.allowClearAuth;
    d.allowUnverified = options.diagnose.allowUnverified;
    d.sender = s.from;

    d.address = options.diagnose.address;
    d.trustHosts = options.diagnose.trustHosts;
    // A document for machines stays in English.
    if (!options.diagnose.json)
        d.texts = Texts();
    if (options.trace)
        d.onTrace = [](const std::string& line) { std::cerr << line << std::endl; };
    return d;
}

} // namespace

// The user's language, by gettext's rules; the catalogue beside the program (which also holds in
// the build tree).
const platform::Messages& Texts() {
    // A function-local static is built once, on the first call, and the domain must be bound to
    // the folder before the catalogue is opened.
    static const platform::Messages texts = [] {
        bindtextdomain(diagnose::kTextDomain, platform::LocaleFolder().c_str());
        return platform::Messages::Gettext(diagnose::kTextDomain);
    }();
    return texts;
}

int RunDiagnosis(const CliOptions& options) {
    if (!options.diagnose.address.empty()) {
        const discover::Report report = discover::Discover(DiagnosisOptions(options));
        std::cout << (options.diagnose.json ? discover::ReportJson(report)
                                            : discover::ReportText(report, Texts()))
                  << std::flush;
        return report.recommended.found ? kExitOk : kExitNothingWorks;
    }
    const diagnose::Report report = diagnose::Diagnose(DiagnosisOptions(options));
    std::cout << (options.diagnose.json ? diagnose::ReportJson(report)
                                        : diagnose::ReportText(report, Texts()))
              << std::flush;
    return report.recommended.found ? kExitOk : kExitNothingWorks;
}

} // namespace cli
