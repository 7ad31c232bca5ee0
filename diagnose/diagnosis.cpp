/*
 * Runs every probe of a diagnosis on the current event loop and decides when the report is
 * complete. Start fills the report's header, creates one PortReport per distinct port, arms the
 * deadline timer and starts the looks. Each probe calls ProbeEnded when it finishes. ProbeEnded
 * schedules the logins for ports whose look ended with EHLO 250 and, once no probe runs, judges
 * the report and posts onDone. Expire ends every probe at the deadline, so the run stops within
 * about the time limit.
 */
#include "diagnose/diagnosis.h"

#include "diagnose/findings.h"
#include "diagnose/mechanisms.h"
#include "diagnose/probe.h"
#include "platform/application.h"
#include "platform/event_loop.h"

#include <algorithm>
#include <list>
#include <set>

namespace diagnose {

namespace {

// A port that accepted the connection but has not greeted after this long gets an implicit-TLS
// probe of its own (a TLS server waits for the client's hello and never greets in clear).
constexpr int kGreetingGraceMs = 1000;

} // namespace

struct Diagnosis::Engine final : ProbeHost {
    Options options;
    Report report;
    // Every probe in the order it started; the looks among them again, for what only they know.
    std::list<std::unique_ptr<Probe>> probes;
    // These pointers are not owners: the objects belong to `probes` and stay alive as long as the
    // engine does.
    std::vector<LookProbe*> looks;
    std::function<void()> onDone;
    std::uint64_t startedAt = 0;
    // An absolute time in milliseconds on NowMs's clock.
    std::uint64_t deadline = 0;
    // 0 means no timer is armed. The callback resets it so the destructor does not cancel a timer
    // that has already fired.
    platform::EventLoop::TimerId deadlineTimer = 0;
    // The destructor cancels these so that no grace callback reaches a destroyed engine.
    std::vector<platform::EventLoop::TimerId> graceTimers;
    bool started = false;
    // Once the deadline has passed, no login is scheduled and the grace callbacks do nothing.
    bool expired = false;
    // This is set only once no probe runs, and it stops ProbeEnded from judging the report twice.
    bool done = false;
    // ProbeEnded runs again when a probe it started ended at once.
    bool judging = false;
    bool again = false;
    // The looks at a port (port, transport) whose logins have been scheduled.
    std::set<std::pair<int, Transport>> authScheduled;

    explicit Engine(Options o) : options(std::move(o)) {}
    ~Engine();

    void Start();
    void StartLook(PortReport& port, Transport t);
    void StartLogin(PortReport& port, Transport t, const Mechanism& m, std::size_t authIndex);
    void ScheduleLogins();
    void Expire();
    void ScheduleAuth(PortReport& port, const SessionInfo& s, Transport t);

    // ProbeHost
    const Options& RunOptions() const override { return options; }
    // Every traced line goes through Clean before it reaches onTrace.
    void Trace(int port, const std::string& label, const std::string& line) const override {
        if (options.onTrace)
            options.onTrace("[" + label + "] " + Clean(port, line));
    }
    std::string Clean(int port, const std::string& text) const override {
        return Scrub(text, options.login, options.password, options.oauthToken, options.host,
                     std::to_string(port));
    }
    void ProbeEnded() override;
    void StopWaitingForGreeting(int port) override;
};

// --- the engine ------------------------------------------------------------------------------

Diagnosis::Engine::~Engine() {
    // Timers still pending would call back into this object, so all of them are cancelled here.
    auto& loop = platform::EventLoop::Current();
    if (deadlineTimer)
        loop.CancelTimer(deadlineTimer);
    for (auto id : graceTimers)
        loop.CancelTimer(id);
}

void Diagnosis::Engine::StartLook(PortReport& port, Transport t) {
    // The look is listed in `looks` before Start. If it ends at once, the ProbeEnded it triggers
    // already finds it there.
    auto probe = std::make_unique<LookProbe>(*this, port, t);
    LookProbe& look = *probe;
    looks.push_back(&look);
    probes.push_back(std::move(probe));
    look.Start();
}

void Diagnosis::Engine::StartLogin(PortReport& port, Transport t, const Mechanism& m,
                                   std::size_t authIndex) {
    // authIndex is the position of this attempt in port.auth. ScheduleAuth pushes the entry before
    // it calls this function.
    auto probe = std::make_unique<LoginProbe>(*this, port, t, m, authIndex);
    Probe& login = *probe;
    probes.push_back(std::move(probe));
    login.Start();
}

void Diagnosis::Engine::Start() {
    started = true;
    startedAt = NowMs();
    // Even a timeout of 0 or less gives a deadline 1 ms ahead.
    deadline = startedAt + static_cast<std::uint64_t>(std::max(1, options.timeoutMs));
    report.host = options.host;
    report.login = options.login;
    // The address is the sender if one is given, otherwise the login if it contains '@', otherwise
    // empty.
    report.address = !options.sender.empty()                        ? options.sender
                     : options.login.find('@') != std::string::npos ? options.login
                                                                    : std::string();
    report.timeoutMs = options.timeoutMs;
    if (options.proxyType != smtp::TSmtpProxyType::smtpNoProxy) {
        static const char* const kSchemes[] = {"", "socks4", "socks4a", "socks5", "http"};
        report.proxy = std::string(kSchemes[static_cast<int>(options.proxyType)]) + "://" +
                       options.proxyHost + ":" + options.proxyPort;
    }
    // Duplicates are dropped: the ports {587, 587, 465} give two PortReports.
    const std::vector<int>& ports = options.ports.empty() ? kDefaultPorts : options.ports;
    for (int p : ports)
        if (std::none_of(report.ports.begin(), report.ports.end(),
                         [p](const PortReport& r) { return r.port == p; }))
            report.ports.push_back(PortReport{p, {}, {}, {}});
    // The ports stay where they are from here on: probes hold references to them.
    auto& loop = platform::EventLoop::Current();
    // The delay equals max(1, timeoutMs).
    deadlineTimer = loop.AddTimer(deadline - startedAt, [this] {
        deadlineTimer = 0;
        Expire();
    });
    for (PortReport& port : report.ports) {
        // Ports listed as implicit-TLS ports get both looks at once. Every other port gets a timer
        // that may add the implicit look later.
        const bool usual =
            std::find(options.implicitTlsPorts.begin(), options.implicitTlsPorts.end(),
                      port.port) != options.implicitTlsPorts.end();
        StartLook(port, Transport::Clear);
        if (usual) {
            StartLook(port, Transport::Implicit);
        } else {
            // Example: with a timeout of 1200 ms the grace is 400 ms; with 10000 ms it is 1000 ms.
            const int grace = std::min(kGreetingGraceMs, options.timeoutMs / 3);
            // The port is captured by pointer. The pointer stays valid because report.ports no
            // longer changes from here on.
            PortReport* where = &port;
            graceTimers.push_back(loop.AddTimer(static_cast<std::uint64_t>(grace), [this, where] {
                // The timer does nothing if the run has expired or the implicit look has already
                // been tried at this port.
                if (expired || where->implicit.tried)
                    return;
                // The implicit look is started only while the clear look is still running,
                // connected, and has heard nothing.
                for (const LookProbe* p : looks)
                    if (p->Port() == where->port && p->transport() == Transport::Clear &&
                        !p->Ended() && p->TcpConnected() && !p->Heard())
                        return StartLook(*where, Transport::Implicit);
            }));
        }
    }
    ProbeEnded(); // every probe may have ended at once (a name that cannot be looked up)
}

// Mechanisms offered behind TLS are tried over t. Those offered only in clear text are tried in
// clear only if allowClearCredentials is set; otherwise they are only recorded. Example: clear
// offers PLAIN LOGIN, and after STARTTLS the server offers PLAIN XOAUTH2. PLAIN and XOAUTH2 are
// then tried over StartTls, and LOGIN is clear-only.
void Diagnosis::Engine::ScheduleAuth(PortReport& port, const SessionInfo& s, Transport t) {
    const Options& o = options;
    if (o.login.empty())
        return;
    // What was offered in clear text, and what behind TLS.
    const EhloInfo& clear = port.clear.ehlo;
    // The EHLO that counts behind TLS is the implicit session's own EHLO, or the one after a
    // successful STARTTLS. There is none when STARTTLS failed or was not done.
    const EhloInfo* secure = t == Transport::Implicit ? &s.ehlo : s.tls.ok ? &s.ehloTls : nullptr;
    std::vector<std::pair<std::string, Transport>> tries;
    std::vector<std::pair<std::string, std::string>> skipped;
    if (secure) {
        for (const std::string& m : secure->auth)
            tries.emplace_back(m, t);
    }
    if (t != Transport::Implicit) {
        for (const std::string& m : clear.auth) {
            if (secure &&
                std::find(secure->auth.begin(), secure->auth.end(), m) != secure->auth.end())
                continue;
            if (o.allowClearCredentials)
                tries.emplace_back(m, Transport::Clear);
            else
                skipped.emplace_back(m, "offered only in clear text: not tried, credentials "
                                        "would travel unprotected");
        }
    }
    // Clear attempts do not depend on this; they are only reached when allowClearCredentials is
    // set.
    const bool tlsTrusted = secure && (s.tls.Verified() || o.allowUnverified);
    for (auto& [name, how] : tries) {
        AuthAttempt a;
        a.mechanism = name;
        a.transport = how;
        const Mechanism* m = FindMechanism(name);
        if (!m) {
            a.note = "not spoken by this program";
        } else if (const char* missing = MissingSecret(*m, o.password, o.oauthToken)) {
            a.note = std::string("not tried: it needs ") + missing + ", and none was given";
        } else if (how != Transport::Clear && !tlsTrusted) {
            a.note = "not tried: the certificate does not verify, and credentials go only over "
                     "TLS that verified";
        } else {
            // Every attempt is pushed to port.auth in order, but only the tried ones get a probe,
            // given the index just pushed.
            port.auth.push_back(a);
            StartLogin(port, how, *m, port.auth.size() - 1);
            continue;
        }
        port.auth.push_back(a);
    }
    // The skipped entries come after the tries. A missing secret replaces the clear-text note,
    // because it would stop the attempt anyway.
    for (auto& [name, why] : skipped) {
        AuthAttempt a;
        a.mechanism = name;
        a.transport = Transport::Clear;
        a.note = why;
        if (const Mechanism* m = FindMechanism(name))
            if (const char* missing = MissingSecret(*m, o.password, o.oauthToken))
                a.note = std::string("not tried: it needs ") + missing + ", and none was given";
        port.auth.push_back(a);
    }
}

// ProbeEnded can be re-entered. When a login started by ScheduleLogins ends at once, the inner
// call only sets `again`, and the outer loop runs ScheduleLogins once more.
void Diagnosis::Engine::ProbeEnded() {
    if (!started || done)
        return;
    if (judging) {
        again = true;
        return;
    }
    judging = true;
    do {
        again = false;
        ScheduleLogins();
    } while (again);
    judging = false;
    // The run counts as done only when every probe has ended, including the logins just started.
    const bool running =
        std::any_of(probes.begin(), probes.end(), [](const auto& p) { return !p->Ended(); });
    if (running)
        return;
    done = true;
    report.elapsedMs = static_cast<int>(NowMs() - startedAt);
    Judge(report, options);
    if (onDone)
        platform::EventLoop::Current().Post(onDone);
}

void Diagnosis::Engine::ScheduleLogins() {
    // After the deadline no logins start; ProbeEnded only waits for the running probes to end.
    if (!expired) {
        // Each finished clear or implicit look at a port leads to its logins, once.
        // Logins start no looks, so `looks` stays as it is meanwhile.
        for (const LookProbe* p : looks) {
            if (!p->Ended())
                continue;
            PortReport* port = nullptr;
            for (PortReport& r : report.ports)
                if (r.port == p->Port())
                    port = &r;
            SessionInfo& s = p->transport() == Transport::Implicit ? port->implicit : port->clear;
            // A login needs a greeting and EHLO 250 on the session's first EHLO. The transport is
            // Implicit for the implicit look, StartTls when STARTTLS succeeded, and Clear
            // otherwise.
            if (s.Greeted() && s.ehlo.code == 250 &&
                authScheduled.insert({port->port, p->transport()}).second)
                ScheduleAuth(*port, s,
                             p->transport() == Transport::Implicit ? Transport::Implicit
                             : s.tls.ok                            ? Transport::StartTls
                                                                   : Transport::Clear);
        }
    }
}

// Each probe is told why it stops. The ProbeEnded call afterwards completes the report if every
// probe has now ended.
void Diagnosis::Engine::Expire() {
    expired = true;
    const std::string why =
        "no answer within the time limit (" + std::to_string(options.timeoutMs) + " ms)";
    for (const auto& p : probes)
        p->Expire(why);
    ProbeEnded();
}

// Ends each clear look at this port that has connected but not been greeted, so the run does not
// wait for the deadline there.
void Diagnosis::Engine::StopWaitingForGreeting(int port) {
    for (LookProbe* p : looks)
        if (p->Port() == port && p->transport() == Transport::Clear && !p->Greeted() &&
            p->TcpConnected())
            p->Expire("the port speaks TLS from the first byte");
}

// --- public face -------------------------------------------------------------------------------

Diagnosis::Diagnosis(Options options) : engine_(std::make_unique<Engine>(std::move(options))) {}
Diagnosis::~Diagnosis() = default;

void Diagnosis::Start(std::function<void()> onDone) {
    engine_->onDone = std::move(onDone);
    engine_->Start();
}

bool Diagnosis::Done() const {
    return engine_->done;
}

const Report& Diagnosis::Result() const {
    return engine_->report;
}

// The loop waits up to 50 ms per turn for input and then processes messages. If the application is
// terminating, it returns the report as far as it got, which may not be judged. The report is
// returned by value.
Report Diagnose(const Options& options) {
    Diagnosis d(options);
    d.Start();
    platform::Application& app = platform::Application::Current();
    while (!d.Done() && !app.Terminating()) {
        app.WaitForInput(50);
        app.ProcessMessages();
    }
    return d.Result();
}

} // namespace diagnose
