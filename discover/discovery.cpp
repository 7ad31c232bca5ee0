/*
 * Finds working SMTP settings for an e-mail address by probing, in parallel, the servers that DNS
 * SRV and MX records, autoconfig files fetched over HTTPS and plain HTTP, and fixed host guesses
 * name. Every name becomes a Candidate. DecideTrust decides whether the login may be sent there,
 * and candidates it cannot decide wait until the MX lookup and the two HTTPS files end. Candidates
 * found in one event-loop turn are grouped per host and login into diagnose::Diagnosis runs. When
 * every lookup and diagnosis has ended, Judge fills in each candidate's result, picks the
 * recommendation and adds findings. The alive weak pointer keeps callbacks from touching a
 * destroyed Engine.
 */
#include "discover/discovery.h"

#include "diagnose/diagnosis.h"
#include "discover/autoconfig.h"
#include "discover/domains.h"
#include "net/dns.h"
#include "net/dns_answers.h"
#include "net/https_fetch.h"
#include "net/socket_types.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/messages.h"

#include <algorithm>
#include <arpa/nameser.h>
#include <list>
#include <map>
#include <set>
#include <tuple>

namespace discover {

// Fixed identifiers for the report; a value outside the enumerators gives "?".
const char* SourceName(Source s) {
    switch (s) {
    case Source::SrvSubmissions:
        return "srv-submissions";
    case Source::SrvSubmission:
        return "srv-submission";
    case Source::Autoconfig:
        return "autoconfig";
    case Source::WellKnown:
        return "autoconfig-well-known";
    case Source::MxAutoconfig:
        return "mx-autoconfig";
    case Source::Guess:
        return "guess";
    case Source::PlainHttp:
        return "autoconfig-http";
    }
    return "?";
}

// Exactly one '@', neither first nor last, and no whitespace or angle brackets: "a@b" passes,
// "@b", "a@" and "a@b@c" do not.
bool IsAddress(const std::string& text) {
    const auto at = text.find('@');
    return at != std::string::npos && at > 0 && at + 1 < text.size() &&
           text.find('@', at + 1) == std::string::npos &&
           text.find_first_of(" \t\r\n<>") == std::string::npos;
}

namespace {

using diagnose::Transport;

// Each guessed host is probed on these three ports.
constexpr int kGuessPorts[] = {465, 587, 25};

// Only 465 counts as implicit TLS; every other port, including 587 and 25, is assumed to use
// STARTTLS.
Transport TransportOfPort(int port) {
    return port == 465 ? Transport::Implicit : Transport::StartTls;
}

// The autoconfig file's socketType; an unknown one is read by the port.
Transport TransportOfSocketType(const std::string& type, int port) {
    // The comparison ignores case, so "SSL", "ssl" and "TLS" all mean implicit TLS.
    std::string t = type;
    for (char& c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "ssl" || t == "tls")
        return Transport::Implicit;
    if (t == "starttls")
        return Transport::StartTls;
    if (t == "plain")
        return Transport::Clear;
    return TransportOfPort(port);
}

// Builds the proxy URL for the HTTPS fetcher from the diagnosis's proxy settings; no proxy gives
// an empty string.
std::string ProxyUrl(const diagnose::Options& o) {
    using smtp::TSmtpProxyType;
    std::string scheme;
    switch (o.proxyType) {
    case TSmtpProxyType::smtpNoProxy:
        return {};
    case TSmtpProxyType::smtpSocks4:
        scheme = "socks4://";
        break;
    case TSmtpProxyType::smtpSocks4A:
        scheme = "socks4a://";
        break;
    case TSmtpProxyType::smtpSocks5:
        // The socks5h scheme has the proxy resolve host names.
        scheme = "socks5h://";
        break;
    case TSmtpProxyType::smtpHttpProxy:
        scheme = "http://";
        break;
    }
    const bool v6 = o.proxyHost.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + o.proxyHost + "]" : o.proxyHost) + ":" + o.proxyPort;
}

// The query part of the autoconfig URL: the address, percent-encoded.
std::string UrlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

struct Discovery::Engine {
    // One diagnosis: a host, the login tried there, the ports it probes.
    struct Group {
        std::string host, login;
        // Copied from the candidate that created the group; the login is empty unless the
        // candidate was trusted.
        bool trusted = false;
        std::vector<int> ports;
        std::vector<int> implicitPorts;
        std::unique_ptr<diagnose::Diagnosis> diagnosis;
        std::vector<std::size_t> candidates;
        bool done = false;
    };

    diagnose::Options options;
    Report report;
    platform::EventLoop& loop = platform::EventLoop::Current();
    std::function<void()> onDone;
    std::unique_ptr<net::HttpsFetcher> fetcher;
    std::list<net::DnsQuery> queries;
    std::list<Group> groups;
    std::vector<std::size_t> waiting;  // candidates whose trust is not known yet
    std::vector<std::size_t> toLaunch; // candidates to probe at the end of this turn
    // Normalized names of hosts listed by the trust-deciding HTTPS autoconfig files, filled in
    // before those hosts are added as candidates.
    std::set<std::string> namedByHttps;
    std::map<std::size_t, std::size_t> lookupOfQuery;
    // Tick counts in milliseconds; deadline bounds the whole discovery, lookups and probes
    // together.
    std::uint64_t startedAt = 0, deadline = 0;
    // Zero when no lookup timer is pending.
    platform::EventLoop::TimerId lookupTimer = 0;
    // Lookups added but not yet ended; MaybeFinish waits for it to reach zero.
    int lookupsRunning = 0;
    // MX and the HTTPS files of the domain itself decide trust; until they end, candidates that
    // only they could admit wait.
    int trustLookupsRunning = 0;
    // Set by an invalid address or by the lookup timer; once set, DecideTrust no longer waits for
    // lookups.
    bool lookupsOver = false;
    // True when a password or an OAuth token was given, so logins are attempted.
    bool credentials = false;
    // launchPosted is true while a Launch is queued on the loop, so many candidates found in one
    // turn share a single post.
    bool started = false, done = false, launchPosted = false;
    // Callbacks hold only a weak_ptr to this; once the Engine is destroyed it expires, and they
    // return without touching the freed object.
    std::shared_ptr<char> alive = std::make_shared<char>(0);

    explicit Engine(diagnose::Options o) : options(std::move(o)) {}

    int Elapsed() const { return static_cast<int>(platform::TickCount64() - startedAt); }
    // The texts people read (results, trust, findings, lookup details) are in the language the
    // discovery is judged in, as its diagnoses' are; the keyword the catalogue is extracted by.
    const char* Tr(const char* msgid) const { return options.texts.Tr(msgid); }

    void Start();
    void StartSrv(const std::string& service, Source source);
    void StartMx();
    void StartAutoconfig(const std::string& url, Source source, bool decidesTrust);
    std::size_t AddLookup(const std::string& what);
    void EndLookup(std::size_t index, const std::string& outcome, const std::string& detail,
                   bool decidesTrust);
    void AddCandidate(const std::string& host, int port, Transport t, Source source,
                      const std::string& login);
    // True once decided; sets the candidate's trust and text.
    bool DecideTrust(Candidate& c);
    void ScheduleLaunch();
    void Launch();
    void GroupDone(Group& g);
    void LookupsExpired();
    void MaybeFinish();
    void Judge();
};

// A lookup is running while its outcome is empty; ms stays -1 until it ends. The returned index is
// what EndLookup takes.
std::size_t Discovery::Engine::AddLookup(const std::string& what) {
    report.lookups.push_back({what, "", "", -1});
    ++lookupsRunning;
    return report.lookups.size() - 1;
}

void Discovery::Engine::EndLookup(std::size_t index, const std::string& outcome,
                                  const std::string& detail, bool decidesTrust) {
    Lookup& l = report.lookups[index];
    // The first outcome wins. A lookup that LookupsExpired already marked "timed-out" is not
    // counted down a second time.
    if (!l.outcome.empty())
        return;
    l.outcome = outcome;
    l.detail = detail;
    l.ms = Elapsed();
    --lookupsRunning;
    if (decidesTrust)
        --trustLookupsRunning;
    // When the last trust-deciding lookup ends, the waiting candidates are judged again; with no
    // trust lookup running, DecideTrust settles each of them.
    if (trustLookupsRunning == 0 && !waiting.empty()) {
        std::vector<std::size_t> again;
        again.swap(waiting);
        for (std::size_t i : again)
            if (DecideTrust(report.candidates[i]))
                toLaunch.push_back(i);
            else
                waiting.push_back(i);
    }
    // Posting even when nothing is queued lets MaybeFinish run once this turn is over.
    ScheduleLaunch();
}

void Discovery::Engine::Start() {
    started = true;
    startedAt = platform::TickCount64();
    // A zero or negative time limit becomes 1 ms, so the deadline is always after the start.
    deadline = startedAt + static_cast<std::uint64_t>(std::max(1, options.timeoutMs));
    report.address = options.address;
    report.timeoutMs = options.timeoutMs;
    credentials = !options.password.empty() || !options.oauthToken.empty();
    // With credentials but no login name, the address itself is the login.
    if (credentials)
        report.login = options.login.empty() ? options.address : options.login;

    if (!IsAddress(options.address)) {
        report.findings.push_back(
            {diagnose::Severity::Error, "not_an_address", 0,
             platform::Fill(Tr("\"{1}\" is not an e-mail address"), {options.address}),
             Tr("give an address such as name@example.org")});
        // No lookups are started. The posted turn then finishes at once with this single finding,
        // since there are no candidates and no groups.
        lookupsOver = true;
        ScheduleLaunch();
        return;
    }
    // IsAddress guarantees a single '@', so this is the domain part, normalized.
    report.domain = NormalHost(options.address.substr(options.address.rfind('@') + 1));
    const std::string& d = report.domain;

    // The fetcher must exist before StartAutoconfig runs, because it does nothing without one.
    fetcher = std::make_unique<net::HttpsFetcher>(loop);
    StartSrv("_submissions._tcp." + d, Source::SrvSubmissions);
    StartSrv("_submission._tcp." + d, Source::SrvSubmission);
    StartMx();
    // The address query is sent to the autoconfig host only, not to the well-known path.
    const std::string q = "?emailaddress=" + UrlEncode(options.address);
    StartAutoconfig("https://autoconfig." + d + "/mail/config-v1.1.xml" + q, Source::Autoconfig,
                    true);
    StartAutoconfig("https://" + d + "/.well-known/autoconfig/mail/config-v1.1.xml",
                    Source::WellKnown, true);
    // The plain-HTTP file does not decide trust, so its servers are trusted only by other rules.
    StartAutoconfig("http://autoconfig." + d + "/mail/config-v1.1.xml" + q, Source::PlainHttp,
                    false);
    // Guesses need no lookup: they are probed at once (inside the domain, so trusted).
    for (const std::string& host : {"smtp." + d, "mail." + d, d})
        for (int port : kGuessPorts)
            AddCandidate(host, port, TransportOfPort(port), Source::Guess, report.login);

    // Lookups get half the time, so that what they name can still be probed.
    std::weak_ptr<char> weak = alive;
    // With a 10000 ms limit the lookups expire after 5000 ms, leaving the other half for probing
    // what they named.
    lookupTimer =
        loop.AddTimer(static_cast<std::uint64_t>(std::max(1, options.timeoutMs / 2)), [this, weak] {
            if (!weak.expired()) {
                lookupTimer = 0;
                LookupsExpired();
            }
        });
    ScheduleLaunch();
}

// SRV lookups only add candidates and never decide trust. _submissions targets are probed with
// implicit TLS, _submission targets with STARTTLS.
void Discovery::Engine::StartSrv(const std::string& name, Source source) {
    const std::size_t index = AddLookup("SRV " + name);
    net::DnsQuery& q = queries.emplace_back(loop);
    q.StartRecords(name, ns_t_srv, [this, index, source](int error, const std::string& answer) {
        std::vector<net::SrvRecord> records;
        if (error != 0) {
            // The error code chooses between "no such record" and a generic lookup failure.
            EndLookup(index, "none",
                      error == net::wsa::WSAHOST_NOT_FOUND ? Tr("no such record")
                                                           : Tr("lookup failed"),
                      false);
            return;
        }
        if (!net::ReadSrvAnswer(answer, records)) {
            EndLookup(index, "failed", Tr("malformed answer"), false);
            return;
        }
        // A lone "." target: the service is deliberately not offered (RFC 2782).
        if (records.size() == 1 && records[0].target.empty()) {
            EndLookup(index, "not-offered", Tr("\".\": the domain says it offers no such service"),
                      false);
            return;
        }
        // Lowest priority first; within a priority the heavier first (the order a client that
        // tries one after another should use; here all are probed at once anyway).
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
        });
        std::string named;
        for (const auto& r : records) {
            // Records with an empty target or a non-positive port are skipped; if none is left the
            // outcome is "none".
            if (r.target.empty() || r.port <= 0)
                continue;
            named += (named.empty() ? "" : ", ") + r.target + ":" + std::to_string(r.port);
            AddCandidate(r.target, r.port,
                         source == Source::SrvSubmissions ? Transport::Implicit
                                                          : Transport::StartTls,
                         source, report.login);
        }
        EndLookup(index, named.empty() ? "none" : "found", named, false);
    });
}

// The MX lookup counts as a trust lookup: its registered domain lets DecideTrust trust the
// provider's hosts for a hosted domain.
void Discovery::Engine::StartMx() {
    const std::size_t index = AddLookup("MX " + report.domain);
    ++trustLookupsRunning;
    net::DnsQuery& q = queries.emplace_back(loop);
    q.StartRecords(report.domain, ns_t_mx, [this, index](int error, const std::string& answer) {
        std::vector<net::MxRecord> records;
        if (error != 0 || !net::ReadMxAnswer(answer, records) || records.empty()) {
            // An answer that arrives without error but cannot be read or holds no records is
            // treated as having no MX record, not as a failure.
            const bool none = error == 0 || error == net::wsa::WSAHOST_NOT_FOUND;
            EndLookup(index, none ? "none" : "failed",
                      none ? Tr("no MX record") : Tr("lookup failed"), true);
            return;
        }
        std::stable_sort(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.preference < b.preference; });
        // A null MX (RFC 7505) names no host.
        if (records[0].host.empty()) {
            EndLookup(index, "not-offered", Tr("\".\": the domain takes no mail"), true);
            return;
        }
        // Only the lowest-preference record is used.
        if (!UsableHostName(records[0].host)) {
            EndLookup(index, "failed", Tr("the MX record names no usable host"), true);
            return;
        }
        report.mxHost = NormalHost(records[0].host);
        report.mxDomain = RegisteredDomain(report.mxHost);
        // How a hosted domain finds its provider's settings.
        if (!report.mxDomain.empty() && report.mxDomain != report.domain)
            StartAutoconfig("https://autoconfig." + report.mxDomain + "/mail/config-v1.1.xml" +
                                "?emailaddress=" + UrlEncode(options.address),
                            Source::MxAutoconfig, false);
        // Ended after mxDomain is set, so the waiting candidates that this ending releases are
        // judged with the MX domain known.
        EndLookup(
            index, "found",
            platform::Fill(Tr("{1} (registered domain {2})"), {report.mxHost, report.mxDomain}),
            true);
    });
}

void Discovery::Engine::StartAutoconfig(const std::string& url, Source source, bool decidesTrust) {
    // Once LookupsExpired drops the fetcher, a fetch that the MX answer would start late is
    // skipped.
    if (!fetcher)
        return; // the lookups' time is over
    const std::size_t index = AddLookup(url);
    if (decidesTrust)
        ++trustLookupsRunning;
    net::FetchOptions fo;
    fo.caFile = options.caFile;
    fo.proxy = ProxyUrl(options);
    fo.proxyUser = options.proxyUser;
    fo.proxyPassword = options.proxyPassword;
    // Each fetch gets half the time limit, the same budget as the lookup timer.
    fo.timeoutMs = std::max(1, options.timeoutMs / 2);
    std::weak_ptr<char> weak = alive;
    fetcher->Fetch(url, fo, [this, weak, index, source, decidesTrust](const net::FetchResult& r) {
        if (weak.expired())
            return;
        if (!r.ok) {
            // A 404 means "no file"; any other failure is reported with the fetcher's error.
            EndLookup(index, r.status == 404 ? "none" : "failed", r.error, decidesTrust);
            return;
        }
        std::vector<AutoconfigServer> servers;
        std::string error;
        if (!ReadAutoconfig(r.body, servers, error)) {
            EndLookup(index, "failed", error, decidesTrust);
            return;
        }
        std::string named;
        for (const AutoconfigServer& s : servers) {
            // An absent or invalid port (0) defaults to 587.
            const int port = s.port ? s.port : 587;
            // The file's username form is used only when credentials were given without an
            // explicit login. Otherwise every candidate uses the report's login.
            const std::string login = credentials && options.login.empty()
                                          ? ExpandUserName(s.username, options.address)
                                          : report.login;
            // Recorded before AddCandidate, so DecideTrust already sees the host as named by an
            // HTTPS file.
            if (decidesTrust)
                namedByHttps.insert(NormalHost(s.host));
            named += (named.empty() ? "" : ", ") + s.host + ":" + std::to_string(port) + " " +
                     (s.socketType.empty() ? "?" : s.socketType);
            AddCandidate(s.host, port, TransportOfSocketType(s.socketType, port), source, login);
        }
        EndLookup(index, named.empty() ? "none" : "found",
                  named.empty() ? std::string(Tr("no outgoing SMTP server in the file")) : named,
                  decidesTrust);
    });
}

// Host and port identify a candidate. A repeat only adds its source, and its login is not changed.
// A new candidate is either decided now and queued, or left waiting.
void Discovery::Engine::AddCandidate(const std::string& rawHost, int port, Transport t,
                                     Source source, const std::string& login) {
    const std::string host = NormalHost(rawHost);
    if (!UsableHostName(host) || port <= 0 || port > 65535)
        return;
    for (Candidate& c : report.candidates) {
        if (c.host != host || c.port != port)
            continue;
        if (std::find(c.sources.begin(), c.sources.end(), source) == c.sources.end()) {
            c.sources.push_back(source);
            // Sources are kept in enum order and the front is treated as the best; the transport
            // follows whichever source is front.
            std::sort(c.sources.begin(), c.sources.end());
            // The best source says how to talk to it.
            if (c.sources.front() == source)
                c.transport = t;
        }
        return;
    }
    Candidate c;
    c.host = host;
    c.port = port;
    c.transport = t;
    c.sources = {source};
    c.login = login;
    report.candidates.push_back(c);
    const std::size_t index = report.candidates.size() - 1;
    if (DecideTrust(report.candidates[index]))
        toLaunch.push_back(index);
    else
        waiting.push_back(index);
}

// Rules are checked in order: inside the address's domain, inside the MX host's registered domain,
// named by an HTTPS file, or listed in trustHosts. Otherwise the call returns false while trust
// lookups still run. Example: for example.org with MX domain provider.net, smtp.provider.net is
// trusted by the second rule.
bool Discovery::Engine::DecideTrust(Candidate& c) {
    const bool onlyPlainHttp = c.sources.size() == 1 && c.sources[0] == Source::PlainHttp;
    if (InDomain(c.host, report.domain)) {
        c.trusted = true;
        c.trust = platform::Fill(Tr("inside {1}"), {report.domain});
    } else if (!report.mxDomain.empty() && InDomain(c.host, report.mxDomain)) {
        c.trusted = true;
        c.trust = platform::Fill(Tr("inside the MX host's domain {1}"), {report.mxDomain});
    } else if (namedByHttps.count(c.host)) {
        c.trusted = true;
        c.trust = platform::Fill(Tr("named by the HTTPS autoconfig file of {1}"), {report.domain});
    } else if (std::any_of(options.trustHosts.begin(), options.trustHosts.end(),
                           [&c](const std::string& h) { return NormalHost(h) == c.host; })) {
        c.trusted = true;
        c.trust = Tr("allowed by --trust-host");
    } else if (trustLookupsRunning > 0 && !lookupsOver) {
        return false;
    } else {
        c.trusted = false;
        // The explanation names both domains when the MX domain differs, for example "example.org
        // and provider.net".
        const std::string outside =
            report.mxDomain.empty() || report.mxDomain == report.domain
                ? report.domain
                : platform::Fill(Tr("{1} and {2}"), {report.domain, report.mxDomain});
        c.trust = platform::Fill(
            onlyPlainHttp ? Tr("{1} is outside {2}, named only by a plain-HTTP autoconfig file "
                               "(anyone on the path may have written it); --trust-host {1} "
                               "allows it")
                          : Tr("{1} is outside {2}, and no HTTPS autoconfig file of {3} names "
                               "it; --trust-host {1} allows it"),
            {c.host, outside, report.domain});
    }
    return true;
}

// At most one Launch is pending. It and MaybeFinish run on the next turn, after everything found
// in this one has been queued.
void Discovery::Engine::ScheduleLaunch() {
    if (launchPosted)
        return;
    launchPosted = true;
    std::weak_ptr<char> weak = alive;
    // Candidates found in one turn go into one diagnosis per host.
    loop.Post([this, weak] {
        if (weak.expired())
            return;
        launchPosted = false;
        Launch();
        MaybeFinish();
    });
}

// Each queued candidate is attached to an existing group that already probes its host, login and
// port. Otherwise it is added to a group created in this batch for that host and login. Only the
// new groups start diagnoses.
void Discovery::Engine::Launch() {
    std::vector<std::size_t> batch;
    batch.swap(toLaunch);
    std::vector<Group*> fresh;
    for (std::size_t i : batch) {
        Candidate& c = report.candidates[i];
        // Untrusted candidates, and every candidate when there are no credentials, are grouped
        // with an empty login, so their diagnosis receives no secrets.
        const std::string login = c.trusted && credentials ? c.login : std::string();
        // Already probed on that port by a running or ended diagnosis of the host?
        bool covered = false;
        // An earlier group with the same host and login but without this port does not match, so
        // the port gets a new group.
        for (Group& g : groups)
            if (g.host == c.host && g.login == login &&
                std::find(g.ports.begin(), g.ports.end(), c.port) != g.ports.end()) {
                g.candidates.push_back(i);
                covered = true;
                break;
            }
        if (covered)
            continue;
        Group* g = nullptr;
        for (Group* f : fresh)
            if (f->host == c.host && f->login == login)
                g = f;
        if (!g) {
            // groups is a std::list, so Group addresses stay valid while later groups are added;
            // fresh and the Start callback rely on this.
            Group& ng = groups.emplace_back();
            ng.host = c.host;
            ng.login = login;
            ng.trusted = c.trusted;
            fresh.push_back(&ng);
            g = &ng;
        }
        g->ports.push_back(c.port);
        if (c.transport == Transport::Implicit)
            g->implicitPorts.push_back(c.port);
        g->candidates.push_back(i);
    }
    const std::uint64_t now = platform::TickCount64();
    // The time left before the overall deadline, at least 1 ms; launched 5200 ms into a 10000 ms
    // discovery, a group gets 4800 ms.
    const int left = now >= deadline ? 1 : static_cast<int>(deadline - now);
    for (Group* g : fresh) {
        diagnose::Options o = options;
        // Clearing the address keeps each diagnosis to its single host.
        o.address.clear();
        o.host = g->host;
        o.ports = g->ports;
        o.implicitTlsPorts = g->implicitPorts;
        // 465 is always treated as implicit TLS, in addition to the ports that the sources marked
        // implicit.
        o.implicitTlsPorts.push_back(465);
        o.timeoutMs = left;
        // A group without a login must not carry the password or token.
        if (g->login.empty()) {
            o.login.clear();
            o.password.clear();
            o.oauthToken.clear();
        } else {
            o.login = g->login;
        }
        if (options.onTrace) {
            auto trace = options.onTrace;
            const std::string host = g->host;
            // Trace lines are prefixed with the host, so parallel diagnoses can be told apart.
            o.onTrace = [trace, host](const std::string& line) { trace(host + " " + line); };
        }
        g->diagnosis = std::make_unique<diagnose::Diagnosis>(std::move(o));
        std::weak_ptr<char> weak = alive;
        g->diagnosis->Start([this, weak, g] {
            if (!weak.expired())
                GroupDone(*g);
        });
    }
}

void Discovery::Engine::GroupDone(Group& g) {
    // Only marks the group finished; MaybeFinish decides whether everything is over.
    g.done = true;
    // Read it here: the next turn may already start others.
    MaybeFinish();
}

// Stops every query and drops the fetcher. Lookups without an outcome are marked timed-out and
// counted down, and every waiting candidate is released.
void Discovery::Engine::LookupsExpired() {
    lookupsOver = true;
    for (net::DnsQuery& q : queries)
        q.Cancel();
    fetcher.reset();
    for (std::size_t i = 0; i < report.lookups.size(); ++i)
        if (report.lookups[i].outcome.empty()) {
            report.lookups[i].outcome = "timed-out";
            report.lookups[i].detail =
                platform::Fill(Tr("no answer within {1} ms"),
                               {std::to_string(std::max(1, options.timeoutMs / 2))});
            --lookupsRunning;
        }
    // Trust no longer waits; together with lookupsOver this makes DecideTrust decide every waiting
    // candidate.
    trustLookupsRunning = 0;
    std::vector<std::size_t> again;
    again.swap(waiting);
    for (std::size_t i : again) {
        // The return value can be ignored because lookupsOver is already set, so the candidate is
        // always decided here.
        DecideTrust(report.candidates[i]);
        toLaunch.push_back(i);
    }
    ScheduleLaunch();
}

void Discovery::Engine::MaybeFinish() {
    // Finishing requires no pending post, no running lookup, no queued or waiting candidate, and
    // every started diagnosis finished.
    if (done || !started || launchPosted || lookupsRunning > 0 || !toLaunch.empty() ||
        !waiting.empty())
        return;
    for (const Group& g : groups)
        if (!g.done)
            return;
    done = true;
    // The timer is cancelled if it has not fired, so it cannot run after the report is done.
    if (lookupTimer) {
        loop.CancelTimer(lookupTimer);
        lookupTimer = 0;
    }
    Judge();
    report.elapsedMs = Elapsed();
    if (onDone) {
        // Last thing: the callback may destroy the discovery.
        auto cb = std::move(onDone);
        onDone = nullptr;
        cb();
    }
}

// First, each group's report is copied into report.hosts and its candidates are filled in from
// their port's session. Then the best group is picked: a logged-in group beats one that only
// answers, and a smaller source value breaks ties. Findings follow and are finally sorted.
void Discovery::Engine::Judge() {
    using diagnose::Severity;
    struct Pick {
        const Group* group = nullptr;
        // 0 sorts before 1 in the tuple comparison, so logging in ranks first.
        int loggedIn = 1; // 0 when it logged in
        // 99 is above every source value, so a group without a matching candidate ranks last.
        int source = 99;
    } best;
    for (const Group& g : groups) {
        const diagnose::Report& r = g.diagnosis->Result();
        const int hostIndex = static_cast<int>(report.hosts.size());
        report.hosts.push_back(r);
        for (std::size_t i : g.candidates) {
            Candidate& c = report.candidates[i];
            c.hostReport = hostIndex;
            const diagnose::PortReport* p = nullptr;
            for (const auto& pr : r.ports)
                if (pr.port == c.port)
                    p = &pr;
            // A candidate whose port has no port report keeps an empty result.
            if (!p)
                continue;
            // The session matching the candidate's transport decides reached. A greeting on the
            // other mode of the same port also counts as an answer.
            const diagnose::SessionInfo& s =
                c.transport == Transport::Implicit ? p->implicit : p->clear;
            const diagnose::SessionInfo& other =
                c.transport == Transport::Implicit ? p->clear : p->implicit;
            c.reached = s.Greeted() && s.ehlo.code == 250;
            for (const auto& a : p->auth)
                if (a.outcome == diagnose::AuthAttempt::Outcome::LoggedIn) {
                    c.loggedIn = true;
                    c.result = platform::Fill(Tr("logged in with {1} ({2})"),
                                              {a.mechanism, diagnose::TransportName(a.transport)});
                    break;
                }
            if (c.loggedIn)
                continue;
            if (c.reached || other.Greeted()) {
                c.reached = true;
                std::string refused;
                // If several mechanisms were refused, the last one's reply is shown.
                for (const auto& a : p->auth)
                    if (a.outcome == diagnose::AuthAttempt::Outcome::Refused)
                        refused =
                            platform::Fill(Tr("answers; {1} refused: {2}"), {a.mechanism, a.reply});
                // The first reason that applies is used: no credentials, then an untrusted host,
                // then a refusal, then no usable mechanism.
                c.result = !credentials       ? std::string(Tr("answers; no login given"))
                           : !c.trusted       ? std::string(Tr("answers; login not tried"))
                           : !refused.empty() ? refused
                                              : std::string(Tr("answers; no login possible there"));
                continue;
            }
            switch (s.connect) {
            case diagnose::ConnectOutcome::Refused:
                c.result = Tr("connection refused");
                break;
            case diagnose::ConnectOutcome::TimedOut:
                c.result = Tr("no answer");
                break;
            case diagnose::ConnectOutcome::HostNotFound:
                c.result = Tr("host not found");
                break;
            default:
                // For other outcomes the diagnosis's error comes first, then the connect error,
                // then a generic text.
                c.result = !s.error.empty()          ? s.error
                           : !s.connectError.empty() ? s.connectError
                                                     : std::string(Tr("no SMTP greeting"));
            }
        }
        if (!r.recommended.found)
            continue;
        // Login required when credentials were given: a server that only answers is no answer.
        const bool loggedIn = !r.recommended.mechanism.empty() && !g.login.empty();
        // When credentials were given, a group that only answered is never recommended.
        if (credentials && !loggedIn)
            continue;
        int source = 99;
        for (std::size_t i : g.candidates)
            if (report.candidates[i].port == r.recommended.port)
                source = std::min(source, static_cast<int>(report.candidates[i].sources.front()));
        const Pick p{&g, loggedIn ? 0 : 1, source};
        // Compared lexicographically, so (0, 3) beats (1, 0): logging in outweighs a better
        // source.
        if (!best.group || std::tie(p.loggedIn, p.source) < std::tie(best.loggedIn, best.source))
            best = p;
    }

    for (const Lookup& l : report.lookups)
        if (l.outcome == "timed-out")
            report.findings.push_back(
                {Severity::Warning, "lookup_timeout", 0,
                 platform::Fill(Tr("{1} did not answer in time"), {l.what}),
                 Tr("the domain's name servers or web server are slow or unreachable; the other "
                    "sources were still used")});
    for (const Lookup& l : report.lookups)
        if (l.outcome == "not-offered" && l.what.rfind("SRV ", 0) == 0)
            report.findings.push_back(
                {Severity::Info, "srv_not_offered", 0,
                 platform::Fill(Tr("{1} is \".\": the domain says it offers no such service"),
                                {l.what}),
                 ""});
    bool plainHttpUsed = false;
    for (const Candidate& c : report.candidates) {
        // What the domain itself publishes should work; a guess that does not is no news.
        if (!c.reached && c.sources.front() != Source::Guess)
            report.findings.push_back(
                {Severity::Warning, "candidate_fails", c.port,
                 platform::Fill(
                     Tr("{1}:{2}, named by {3}, does not work: {4}"),
                     {c.host, std::to_string(c.port), SourceName(c.sources.front()), c.result}),
                 Tr("the record or file is out of date; tell the domain's administrator")});
        if (c.sources.size() == 1 && c.sources[0] == Source::PlainHttp)
            plainHttpUsed = true;
        // Reached but untrusted hosts get a finding that shows the --trust-host option to use.
        if (credentials && !c.trusted && c.reached)
            report.findings.push_back(
                {Severity::Warning, "login_not_tried", c.port,
                 platform::Fill(
                     Tr("{1}:{2} ({3}): login not tried: {4}"),
                     {c.host, std::to_string(c.port), SourceName(c.sources.front()), c.trust}),
                 platform::Fill(Tr("--trust-host {1} if it is your provider's"), {c.host})});
    }
    if (plainHttpUsed)
        report.findings.push_back(
            {Severity::Warning, "plain_http_autoconfig", 0,
             Tr("an autoconfig file came over plain HTTP: anyone on the path may have written it"),
             platform::Fill(Tr("its servers are ranked last and get no password unless inside {1}"),
                            {report.domain})});

    bool anyReached = std::any_of(report.candidates.begin(), report.candidates.end(),
                                  [](const Candidate& c) { return c.reached; });
    bool anyNamed = std::any_of(report.lookups.begin(), report.lookups.end(),
                                [](const Lookup& l) { return l.outcome == "found"; });
    if (best.group) {
        const diagnose::Report& r = best.group->diagnosis->Result();
        report.recommended.found = true;
        report.recommended.settings = r.recommended;
        report.recommended.source = static_cast<Source>(best.source == 99 ? 5 : best.source);
        report.recommended.login = best.group->login;
    } else if (!report.domain.empty() && !anyNamed && !anyReached) {
        report.findings.push_back(
            {Severity::Error, "nothing_found", 0,
             platform::Fill(Tr("nothing found for {1}: no SRV record, no autoconfig file, no MX "
                               "record, and no mail server answers at smtp.{1}, mail.{1} or {1}"),
                            {report.domain}),
             Tr("check the address's spelling, or ask the provider for the outgoing server's name "
                "and port")});
    } else if (!report.domain.empty()) {
        report.findings.push_back(
            {Severity::Error, "nothing_worked", 0,
             credentials ? Tr("no candidate server accepted the login")
                         : Tr("no candidate server answers SMTP"),
             credentials ? Tr("check the login and password; see each candidate's line and the "
                              "findings above")
                         : Tr("ask the provider for the outgoing server's name and port")});
    }
    // stable_sort puts higher severity values first and keeps the insertion order within one
    // severity.
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const diagnose::Finding& a, const diagnose::Finding& b) {
                         return static_cast<int>(a.severity) > static_cast<int>(b.severity);
                     });
}

Discovery::Discovery(diagnose::Options options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

Discovery::~Discovery() = default;

// A second call does nothing; the first callback stays in place.
void Discovery::Start(std::function<void()> onDone) {
    if (engine_->started)
        return;
    engine_->onDone = std::move(onDone);
    engine_->Start();
}

bool Discovery::Done() const {
    return engine_->done;
}

const Report& Discovery::Result() const {
    return engine_->report;
}

// Blocks the caller: it pumps the application's messages every 50 ms until the discovery is done
// or the application is terminating. The report is returned by value, so it outlives the local
// Discovery, and it may be incomplete when the loop ended on termination.
Report Discover(const diagnose::Options& options) {
    Discovery d(options);
    d.Start();
    platform::Application& app = platform::Application::Current();
    while (!d.Done() && !app.Terminating()) {
        app.WaitForInput(50);
        app.ProcessMessages();
    }
    return d.Result();
}

} // namespace discover
