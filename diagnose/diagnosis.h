#pragma once
// The settings diagnosis of one host: every port and every way of talking to it is probed at
// once, one client per connection, all on the calling thread's event loop; no threads. The whole
// run ends within about the time limit, whatever the ports do.
//
// Per port: a clear-text probe (greeting, EHLO, STARTTLS when offered, EHLO again) and, on the
// ports where it is usual or that do not greet in clear, an implicit-TLS probe. These probes send
// no credentials, so their handshakes gather the certificate chain without verifying. With a
// login, each mechanism offered that the client speaks is then tried on a connection of its own
// (AUTH only: no message), and only over TLS that verified, unless the options allow otherwise.

#include "diagnose/report.h"
#include "smtp/client_core.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace diagnose {

struct Options {
    std::string host;
    std::vector<int> ports; // empty: the usual ones (kDefaultPorts)
    // Where TLS from the first byte is usual; it is also tried on any port that accepts a
    // connection but does not greet in clear text within a short while.
    std::vector<int> implicitTlsPorts = {465};
    std::string login;
    std::string password;
    // An OAuth access token for XOAUTH2 and OAUTHBEARER; without it they are not tried.
    std::string oauthToken;
    int timeoutMs = 10000;
    std::string caFile; // trusted authorities besides the system's (PEM)
    // Credentials may travel in clear text / over TLS that did not verify.
    bool allowClearCredentials = false;
    bool allowUnverified = false;
    smtp::TSmtpProxyType proxyType = smtp::TSmtpProxyType::smtpNoProxy;
    std::string proxyHost, proxyPort, proxyUser, proxyPassword;
    std::string signOn = "localhost"; // the EHLO name
    // Protocol trace, "[587 starttls] > EHLO localhost"; credentials and the token show as "****".
    std::function<void(const std::string& line)> onTrace;
};

inline const std::vector<int> kDefaultPorts = {25, 465, 587, 2525};

class Diagnosis {
public:
    explicit Diagnosis(Options options);
    ~Diagnosis();
    Diagnosis(const Diagnosis&) = delete;
    Diagnosis& operator=(const Diagnosis&) = delete;

    // Starts every probe; `onDone` runs from the event loop once the report is complete.
    void Start(std::function<void()> onDone = nullptr);
    bool Done() const;
    // Complete once Done(): findings and recommendation included.
    const Report& Result() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// Runs a diagnosis to its end, turning the application's loop (a window stays responsive).
Report Diagnose(const Options& options);

// Turns every form of the password that could show (itself, its Base64, the Base64 of the PLAIN
// message and of login and password together) into "****"; likewise the access token (itself, its
// Base64, the Base64 of the XOAUTH2 message and, with host and port, of the OAUTHBEARER one).
std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token = {}, const std::string& host = {},
                  const std::string& port = {});

} // namespace diagnose
