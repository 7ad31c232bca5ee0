#pragma once
// From an e-mail address to working settings. From the address's domain, all at once on the
// calling thread's event loop: the SRV records _submissions._tcp and _submission._tcp, the
// autoconfig files (autoconfig.DOMAIN and DOMAIN/.well-known over HTTPS, autoconfig.DOMAIN over
// plain HTTP last), the MX record and the autoconfig file of the MX host's registered domain, and
// the guesses smtp.DOMAIN, mail.DOMAIN and DOMAIN on 465, 587 and 25. Each candidate is probed by
// the settings diagnosis as soon as it is known, under the one time limit.
//
// Trust: the password goes only to a host inside the address's domain or the MX host's
// registered domain, or named by an HTTPS autoconfig file of the domain itself, or allowed by
// Options::trustHosts; and there only over TLS that verified (the diagnosis' own rule). Every
// other candidate is probed without credentials and says why.

#include "diagnose/options.h"
#include "discover/report.h"

#include <functional>
#include <memory>
#include <string>

namespace discover {

class Discovery {
public:
    // Uses options.address; the host and ports are not used.
    explicit Discovery(diagnose::Options options);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Starts every lookup; `onDone` runs from the event loop once the report is complete.
    void Start(std::function<void()> onDone = nullptr);
    bool Done() const;
    const Report& Result() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// Runs a discovery to its end, turning the application's loop.
Report Discover(const diagnose::Options& options);

// `text` reads as an e-mail address (local@domain, one '@', both parts present).
bool IsAddress(const std::string& text);

} // namespace discover
