#pragma once
// What a discovery found: the lookups made from the address's domain, the candidate servers with
// where each came from and whether the password was allowed to go there, each host's diagnosis,
// and the settings that worked. Plain data; never holds the password.

#include "diagnose/report.h"

#include <cstdint>
#include <string>
#include <vector>

namespace discover {

// Where a candidate came from, best first (the order breaks ties between working candidates).
enum class Source : std::uint8_t {
    SrvSubmissions, // SRV _submissions._tcp: TLS from the first byte
    SrvSubmission,  // SRV _submission._tcp: STARTTLS
    Autoconfig,     // https://autoconfig.DOMAIN/mail/config-v1.1.xml
    WellKnown,      // https://DOMAIN/.well-known/autoconfig/mail/config-v1.1.xml
    MxAutoconfig,   // the autoconfig file of the MX host's registered domain
    Guess,          // smtp.DOMAIN, mail.DOMAIN, DOMAIN on 465, 587, 25
    PlainHttp,      // http://autoconfig.DOMAIN/...: anyone on the path may have written it
};
const char* SourceName(Source s); // "srv-submissions", "srv-submission", "autoconfig", ...

struct Lookup {
    std::string what;    // "SRV _submissions._tcp.example.org", a URL, ...
    std::string outcome; // "found", "none", "not-offered", "failed", "timed-out"
    std::string detail;  // what it named, or why it failed
    int ms = -1;         // until it ended; -1 when it did not
};

struct Candidate {
    std::string host;
    int port = 0;
    diagnose::Transport transport = diagnose::Transport::StartTls;
    std::vector<Source> sources; // every source that named it, best first
    std::string login;           // the user name tried there (the autoconfig file's form)
    bool trusted = false;        // the password may go there (still only over verified TLS)
    std::string trust;           // why it may, or why not and the option that allows it
    // From its host's diagnosis:
    bool reached = false;  // it greeted with SMTP on that transport
    bool loggedIn = false; // a login succeeded there
    std::string result;    // one line: what happened
    int hostReport = -1;   // index into Report::hosts
};

struct Recommendation {
    bool found = false;
    Source source = Source::Guess;
    std::string login;
    diagnose::Recommendation settings; // host, port, transport, mechanism, command line
};

struct Report {
    std::string address, domain;
    std::string mxHost, mxDomain; // empty when the domain has no MX record
    std::string login;            // empty when no login was given or implied
    int timeoutMs = 0;
    std::vector<Lookup> lookups;
    std::vector<Candidate> candidates;
    std::vector<diagnose::Report> hosts; // one per host and login probed
    std::vector<diagnose::Finding> findings;
    Recommendation recommended;
    int elapsedMs = 0;
};

} // namespace discover
