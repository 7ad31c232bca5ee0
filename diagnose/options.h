#pragma once
// What a settings diagnosis is asked to look at, and how.

#include "platform/messages.h"
#include "smtp/connection_settings.h"

#include <functional>
#include <string>
#include <vector>

namespace diagnose {

// The host, trusted authorities, proxy and credentials come from the connection settings; an
// OAuth access token (oauthToken) adds XOAUTH2 and OAUTHBEARER. The settings' port and TLS mode
// are not used (the ports are listed here, each probe has its transport), nor are verifyPeer
// (see allowUnverified) and the per-step time limit (the probes do not block; timeoutMs bounds
// the whole run).
struct Options : smtp::ConnectionSettings {
    std::vector<int> ports; // empty: the usual ones (kDefaultPorts)
    // Where TLS from the first byte is usual; it is also tried on any port that accepts a
    // connection but does not greet in clear text within a short while.
    std::vector<int> implicitTlsPorts = {465};
    int timeoutMs = 10000;
    // Credentials may travel in clear text / over TLS that did not verify.
    bool allowClearCredentials = false;
    bool allowUnverified = false;
    std::string signOn = "localhost"; // the EHLO name
    // The address messages would come from; when empty, a login that is an address stands in.
    // The findings say per port whether it can be used (SMTPUTF8, its domain's form).
    std::string sender;

    // An e-mail address: find the servers from its domain first (discover/), then probe each.
    // The host is then not used; the login defaults to the address.
    std::string address;
    // With an address: hosts outside the address's domain that may still see the password.
    std::vector<std::string> trustHosts;
    // The language of the findings and the advice (English by default; a JSON report wants it).
    platform::Messages texts;
    // Protocol trace, "[587 starttls] > EHLO localhost"; credentials and the token show as "****".
    std::function<void(const std::string& line)> onTrace;
};

inline const std::vector<int> kDefaultPorts = {25, 465, 587, 2525};

} // namespace diagnose
