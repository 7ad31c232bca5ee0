#pragma once
// What a diagnosis found about one host: per port what each way of talking to it showed, the
// findings with a fix each, and the settings that worked. Plain data; texts are byte strings as
// the server sent them, never holding the password.

#include "platform/messages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace diagnose {

// How a session protects itself.
enum class Transport : std::uint8_t {
    Clear,    // clear text all along
    StartTls, // clear text, then STARTTLS
    Implicit, // TLS from the first byte
};
const char* TransportName(Transport t); // "clear", "starttls", "implicit"

enum class ConnectOutcome : std::uint8_t {
    NotTried,
    Connected,
    Refused,      // nothing listens there
    TimedOut,     // no answer within the time limit
    HostNotFound, // the name does not resolve
    Failed,       // any other failure (unreachable network, proxy refused, ...)
};
const char* ConnectOutcomeName(ConnectOutcome c);

struct EhloInfo {
    bool done = false; // a reply arrived
    int code = 0;      // its reply code
    std::vector<std::string> lines;
    bool size = false;
    std::int64_t sizeLimit = 0; // 0: none given
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool pipelining = false;
    bool startTls = false;
    std::vector<std::string> auth; // mechanism names as offered, upper case
};

struct CertInfo {
    std::string subject, issuer;
    std::string names; // subject-alternative names, ", " between them
    std::string notAfter;
    int daysLeft = 0; // negative once expired
};

struct TlsInfo {
    bool tried = false;
    bool ok = false;   // the handshake completed
    std::string error; // why it did not
    std::string version, cipher;
    std::vector<CertInfo> chain; // the server's certificate first
    // Against the system's authorities, and against the CA file when one was given.
    bool systemTrusted = false;
    std::string systemError;
    bool caFileGiven = false;
    bool caFileTrusted = false;
    std::string caFileError;
    std::string checkedName; // the host name the certificate must hold
    bool nameMatches = false;

    // What a client that verifies (with the CA file when given) accepts.
    bool Verified() const { return ok && (systemTrusted || caFileTrusted) && nameMatches; }
};

// One way of talking to a port: clear text (with STARTTLS when offered), or implicit TLS.
struct SessionInfo {
    bool tried = false;
    ConnectOutcome connect = ConnectOutcome::NotTried;
    std::string connectError;
    int connectMs = -1; // until the TCP connection stood (through the proxy when one is used)
    int greetingCode = 0;
    std::vector<std::string> greeting;
    EhloInfo ehlo;     // the first EHLO (through TLS for implicit TLS)
    TlsInfo tls;       // STARTTLS's or implicit TLS's handshake
    EhloInfo ehloTls;  // the EHLO after STARTTLS
    std::string error; // where the probe stopped and why; empty when it went through
    bool Greeted() const { return greetingCode == 220; }
};

struct AuthAttempt {
    enum class Outcome : std::uint8_t {
        LoggedIn,
        Refused,  // the server said no
        Failed,   // the exchange broke off (connection, TLS, time limit)
        NotTried, // see note
    };
    std::string mechanism;
    Transport transport = Transport::StartTls;
    Outcome outcome = Outcome::NotTried;
    std::string reply; // the server's last reply line
    std::string note;  // why it was not tried, or where it broke off
};
const char* AuthOutcomeName(AuthAttempt::Outcome o);

struct PortReport {
    int port = 0;
    SessionInfo clear;    // clear text, STARTTLS when offered
    SessionInfo implicit; // TLS from the first byte
    std::vector<AuthAttempt> auth;
};

enum class Severity : std::uint8_t { Info, Warning, Error };
const char* SeverityName(Severity s);
std::string Days(int n, const platform::Messages& texts); // "1 day", "5 days"

struct Finding {
    Severity severity = Severity::Info;
    std::string id; // stable name of the kind of finding, for machines
    int port = 0;   // 0: about the host as a whole
    std::string text;
    std::string fix;
};

// The settings to type in: the command line's, the best that worked, and the window's, the best
// of those it can use (it knows clear text and STARTTLS, its SSL tick, only).
struct Recommendation {
    bool found = false;
    std::string host;
    int port = 0;
    Transport transport = Transport::Clear;
    std::string mechanism;  // empty: no authentication; the command line's choice
    bool windowCan = false; // the window can use some settings that worked: the next three
    int windowPort = 0;
    bool windowSsl = false; // the window's SSL tick
    std::string windowAuth; // the window's drop-down item
    std::string cliCommand;
    std::string note;
};

struct Report {
    std::string host;
    std::string login; // empty when none was given
    // The address judged for international use (the sender, else a login that is an address);
    // empty when there is none.
    std::string address;
    int timeoutMs = 0;
    std::string proxy; // "socks5://host:port" when the probes went through one
    std::vector<PortReport> ports;
    std::vector<Finding> findings;
    Recommendation recommended;
    int elapsedMs = 0;
};

} // namespace diagnose
