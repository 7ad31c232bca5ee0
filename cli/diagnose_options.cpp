// The switches and help of the settings diagnosis, apart from the send's own options.

#include "cli/options.h"

namespace cli {

// Sets the one switch that arg names exactly and returns true. Any other text, "--json=1"
// included, returns false with nothing changed, leaving the caller to try its other options. A
// switch given twice just sets the same flag again.
bool ParseDiagnoseSwitch(const std::string& arg, DiagnoseSwitches& switches) {
    if (arg == "--diagnose")
        switches.on = true;
    else if (arg == "--json")
        switches.json = true;
    else if (arg == "--allow-clear-auth")
        switches.allowClearAuth = true;
    else if (arg == "--allow-unverified")
        switches.allowUnverified = true;
    else
        return false;
    return true;
}

// The leading empty line separates this section when it is appended after the main help, and the
// program name is put into the usage line. The exit codes listed are those of kExitOk, kExitUsage
// and kExitNothingWorks.
std::string DiagnoseHelpText(const std::string& program) {
    return "\n"
           "Settings diagnosis:\n"
           "  " +
           program +
           " --diagnose --server HOST[:PORT] [--user NAME] [options]\n"
           "      --diagnose            instead of sending, probe the server: every port (the one\n"
           "                            given, else 25, 465, 587 and 2525) at once, with and "
           "without TLS,\n"
           "                            its certificate, and with --user each login mechanism "
           "(AUTH only,\n"
           "                            no message); prints a table per port, findings with a "
           "fix each,\n"
           "                            and the settings to use. --timeout bounds the whole run.\n"
           "      --json                the report as JSON instead (schema: "
           "docs/diagnosis.schema.json)\n"
           "      --allow-clear-auth    also try mechanisms offered only in clear text (the "
           "password\n"
           "                            then travels unprotected)\n"
           "      --allow-unverified    also log in over TLS whose certificate does not verify\n"
           "  An access token (--oauth2-token or SMTPTEST_OAUTH_TOKEN) adds XOAUTH2 and "
           "OAUTHBEARER to the\n"
           "  mechanisms tried; with --auth xoauth2 or oauthbearer the password is optional.\n"
           "  Exit codes of --diagnose:\n"
           "   0  a working combination was found (with --user: one that logs in)\n"
           "   2  bad arguments\n"
           "  11  no combination worked\n";
}

} // namespace cli
