#include "diagnose/diagnosis.h"

#include "diagnose/findings.h"
#include "diagnose/mechanisms.h"
#include "mime/encodings.h"
#include "platform/application.h"
#include "platform/event_loop.h"
#include "platform/text_escape.h"
#include "sasl/scram.h"
#include "smtp/tls_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <list>
#include <set>

namespace diagnose {

namespace {

using smtp::TSmtpRequest;

// A port that accepted the connection but has not greeted after this long gets an implicit-TLS
// probe of its own (a TLS server waits for the client's hello and never greets in clear).
constexpr int kGreetingGraceMs = 1000;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The extensions of an EHLO reply (its first line names the server, the others one each).
void ParseEhlo(EhloInfo& e) {
    for (std::size_t i = 1; i < e.lines.size(); ++i) {
        if (e.lines[i].size() < 5)
            continue;
        std::string body = e.lines[i].substr(4);
        std::vector<std::string> words = Words(body);
        if (words.empty())
            continue;
        std::string key = Upper(words[0]);
        // "AUTH=LOGIN PLAIN", the form of old clients, lists mechanisms too.
        if (key.starts_with("AUTH=")) {
            words[0] = words[0].substr(5);
            words.insert(words.begin(), "AUTH");
            key = "AUTH";
        }
        if (key == "SIZE") {
            e.size = true;
            if (words.size() > 1)
                e.sizeLimit = std::strtoll(words[1].c_str(), nullptr, 10);
        } else if (key == "8BITMIME") {
            e.eightBitMime = true;
        } else if (key == "SMTPUTF8") {
            e.smtpUtf8 = true;
        } else if (key == "PIPELINING") {
            e.pipelining = true;
        } else if (key == "STARTTLS") {
            e.startTls = true;
        } else if (key == "AUTH") {
            for (std::size_t w = 1; w < words.size(); ++w) {
                std::string m = Upper(words[w]);
                if (!m.empty() && std::find(e.auth.begin(), e.auth.end(), m) == e.auth.end())
                    e.auth.push_back(m);
            }
        }
    }
}

int DaysLeft(const std::string& validTo) {
    std::tm tm{};
    if (std::sscanf(validTo.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double seconds = std::difftime(::timegm(&tm), std::time(nullptr));
    // 4.9 days left read "5 days"; 1.2 days past "1 day ago", 0.2 days past too.
    if (seconds >= 0)
        return static_cast<int>(std::ceil(seconds / 86400));
    return -std::max(1, static_cast<int>(-seconds / 86400));
}

// The handshake's outcome and what it showed of the server's certificate.
void KeepTls(TlsInfo& tls, const platform::TSslWSocket& s, bool ok, const std::string& error,
             const std::string& host, const std::string& caFile) {
    tls.tried = true;
    tls.ok = ok;
    tls.error = error;
    tls.version = s.SslVersion();
    tls.cipher = s.SslCipher();
    tls.chain.clear();
    for (const platform::TSslCertificate& c : s.SslPeerChain())
        tls.chain.push_back({c.SubjectOneLine(), c.IssuerOneLine(), c.SubjectAltNames(),
                             c.ValidTo(), DaysLeft(c.ValidTo())});
    tls.checkedName = host;
    if (s.SslPeerChain().empty())
        return;
    const long system = platform::TSslCertificate::VerifyChain(s.SslPeerChain(), "");
    tls.systemTrusted = system == 0;
    if (!tls.systemTrusted)
        tls.systemError = platform::TSslCertificate::VerifyErrorText(system);
    tls.caFileGiven = !caFile.empty();
    if (tls.caFileGiven) {
        const long own = platform::TSslCertificate::VerifyChain(s.SslPeerChain(), caFile);
        tls.caFileTrusted = own == 0;
        if (!tls.caFileTrusted)
            tls.caFileError = platform::TSslCertificate::VerifyErrorText(own);
    }
    tls.nameMatches = s.SslPeerChain().front().MatchesHost(host);
}

// Sees the TCP connection stand before the greeting (or the TLS handshake) comes.
class ProbeClient : public smtp::TSslSmtpCli {
public:
    std::function<void()> onTcpConnected;

protected:
    void SocketConnected(std::uint16_t errCode) override {
        if (errCode == 0 && onTcpConnected)
            onTcpConnected();
        smtp::TSslSmtpCli::SocketConnected(errCode);
    }
};

} // namespace

// --- probes ----------------------------------------------------------------------------------

struct Diagnosis::Engine {
    class Probe;

    Options options;
    Report report;
    std::list<Probe> probes;
    std::function<void()> onDone;
    std::uint64_t startedAt = 0;
    std::uint64_t deadline = 0;
    platform::EventLoop::TimerId deadlineTimer = 0;
    std::vector<platform::EventLoop::TimerId> graceTimers;
    bool started = false;
    bool expired = false;
    bool done = false;
    // ProbeEnded runs again when a probe it started ended at once.
    bool judging = false;
    bool again = false;
    // The looks at a port (port, transport) whose logins have been scheduled.
    std::set<std::pair<int, Transport>> authScheduled;

    explicit Engine(Options o) : options(std::move(o)) {}
    ~Engine();

    void Start();
    void StartProbe(PortReport& port, Transport t, const Mechanism* m = nullptr,
                    std::size_t authIndex = 0);
    void ProbeEnded();
    void ScheduleLogins();
    void Expire();
    void StopWaitingForGreeting(int port);
    void ScheduleAuth(PortReport& port, const SessionInfo& s, Transport t);
    // `port`: where the line comes from, for the forms of the token that name it.
    void Trace(int port, const std::string& label, const std::string& line) const {
        if (options.onTrace)
            options.onTrace("[" + label + "] " + Clean(port, line));
    }
    std::string Clean(int port, const std::string& text) const {
        return Scrub(text, options.login, options.password, options.oauthToken, options.host,
                     std::to_string(port));
    }
};

class Diagnosis::Engine::Probe {
public:
    Probe(Engine& e, PortReport& port, Transport t, const Mechanism* m, std::size_t authIndex)
        : e_(e), port_(port), transport_(t), mech_(m), authIndex_(authIndex) {
        label_ = std::to_string(port.port) + " " + TransportName(t) +
                 (m ? std::string(" ") + m->name : "");
    }

    void Start();
    // Ends the probe with what it saw so far; `why` says what it was waiting for.
    void Expire(const std::string& why);
    bool Ended() const { return ended_; }
    bool IsInfo() const { return mech_ == nullptr; }
    Transport transport() const { return transport_; }
    int Port() const { return port_.port; }
    bool TcpConnected() const { return tcpConnected_; }
    bool Greeted() const { return stage_ > Stage::Greeting; }
    // Some line came (a "220-" that holds the rest back counts: the server speaks clear text).
    bool Heard() const { return Greeted() || !replies_.empty(); }

private:
    enum class Stage : std::uint8_t { Connecting, Greeting, Ehlo, StartTls, EhloTls, Auth, Quit };

    SessionInfo& Session() {
        return transport_ == Transport::Implicit ? port_.implicit : port_.clear;
    }
    AuthAttempt& Attempt() { return port_.auth[authIndex_]; }
    void RequestDone(TSmtpRequest rq, std::uint16_t code);
    void Connected(std::uint16_t code);
    void EhloDone(std::uint16_t code);
    void StartTlsDone(std::uint16_t code);
    void AuthDone(std::uint16_t code);
    // Starts the next request; one that cannot start ends the probe.
    void Next(Stage stage, const std::function<void()>& op);
    void QuitAndEnd();
    void End();
    std::string Error() const { return e_.Clean(port_.port, client_.ErrorMessage()); }

    Engine& e_;
    PortReport& port_;
    Transport transport_;
    const Mechanism* mech_;
    std::size_t authIndex_;
    std::string label_;
    // The context outlives the client whose socket points at it.
    platform::TSslContext context_;
    ProbeClient client_;
    Stage stage_ = Stage::Connecting;
    std::vector<std::string> replies_;
    bool tcpConnected_ = false;
    bool ended_ = false;
    std::uint64_t startedAt_ = 0;
    // Posted work checks it: the probe may be gone by then.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

void Diagnosis::Engine::Probe::Start() {
    const Options& o = e_.options;
    const bool credentials = mech_ != nullptr;
    context_.SetSslVersionMethod(platform::TSslVersionMethod::sslV23_CLIENT);
    // The probes without credentials look at any certificate; the ones with credentials go only
    // where a verifying client would, unless the user allowed otherwise.
    context_.SetSslVerifyPeer(credentials && !o.allowUnverified);
    if (!o.caFile.empty())
        context_.SetSslCAFile(o.caFile);
    client_.SetSslContext(&context_);
    client_.SetHost(o.host);
    client_.SetPort(std::to_string(port_.port));
    client_.SetSignOn(o.signOn);
    client_.SetSslType(transport_ == Transport::Implicit ? smtp::TSmtpSslType::smtpTlsImplicit
                                                         : smtp::TSmtpSslType::smtpTlsNone);
    if (o.proxyType != smtp::TSmtpProxyType::smtpNoProxy) {
        client_.SetProxyType(o.proxyType);
        client_.SetProxyServer(o.proxyHost);
        client_.SetProxyPort(o.proxyPort);
        client_.SetProxyUserCode(o.proxyUser);
        client_.SetProxyPassword(o.proxyPassword);
    }
    if (credentials) {
        client_.SetUsername(o.login);
        // Each probe holds only the secret its mechanism needs.
        if (mech_->usesToken)
            client_.SetOAuthToken(o.oauthToken);
        else
            client_.SetPassword(o.password);
        client_.SetAuthType(mech_->type);
    }
    client_.onTcpConnected = [this] {
        tcpConnected_ = true;
        if (IsInfo())
            Session().connectMs = static_cast<int>(NowMs() - startedAt_);
    };
    client_.OnRequestDone = [this](smtp::TCustomSmtpClient*, TSmtpRequest rq, std::uint16_t code) {
        RequestDone(rq, code);
    };
    client_.OnResponse = [this](smtp::TCustomSmtpClient*, const std::string& line) {
        replies_.push_back(e_.Clean(port_.port, line));
        e_.Trace(port_.port, label_, "< " + line);
        // The reply to QUIT is all there is to wait for: the client would wait for the server to
        // close, and some wait for the client instead. Ended from outside the client's handler.
        bool more = false;
        if (stage_ == Stage::Quit && smtp::TCustomSmtpClient::ParseReplyCode(line, &more) != 0 &&
            !more)
            platform::EventLoop::Current().Post([this, alive = std::weak_ptr<char>(alive_)] {
                if (!alive.expired())
                    End();
            });
    };
    client_.OnCommand = [this](smtp::TCustomSmtpClient* c, const std::string& line) {
        // Every line of an AUTH exchange but the mechanism's name carries a credential or an
        // answer made from one.
        std::string shown = line;
        if (c->ActiveRequest() == TSmtpRequest::smtpAuth) {
            const std::vector<std::string> w = Words(line);
            if (w.size() >= 2 && Upper(w[0]) == "AUTH")
                shown = "AUTH " + w[1] + (w.size() > 2 ? " ****" : "");
            else
                shown = "****";
        }
        e_.Trace(port_.port, label_, "> " + shown);
    };
    client_.OnDisplay = [this](smtp::TCustomSmtpClient*, const std::string& line) {
        if (!line.starts_with("> ") && !line.starts_with("< "))
            e_.Trace(port_.port, label_, "* " + line);
    };

    if (IsInfo())
        Session().tried = true;
    startedAt_ = NowMs();
    try {
        client_.Connect();
    } catch (const std::exception& ex) {
        if (IsInfo()) {
            Session().connect = ConnectOutcome::Failed;
            Session().connectError = e_.Clean(port_.port, ex.what());
        } else {
            Attempt().outcome = AuthAttempt::Outcome::Failed;
            Attempt().note = e_.Clean(port_.port, ex.what());
        }
        End();
    }
}

void Diagnosis::Engine::Probe::RequestDone(TSmtpRequest rq, std::uint16_t code) {
    if (ended_)
        return;
    switch (stage_) {
    case Stage::Connecting:
    case Stage::Greeting:
        if (rq == TSmtpRequest::smtpConnect)
            Connected(code);
        return;
    case Stage::Ehlo:
    case Stage::EhloTls:
        EhloDone(code);
        return;
    case Stage::StartTls:
        StartTlsDone(code);
        return;
    case Stage::Auth:
        AuthDone(code);
        return;
    case Stage::Quit:
        End();
        return;
    }
}

void Diagnosis::Engine::Probe::Next(Stage stage, const std::function<void()>& op) {
    stage_ = stage;
    replies_.clear();
    try {
        op();
    } catch (const std::exception& ex) {
        if (IsInfo())
            Session().error = e_.Clean(port_.port, ex.what());
        else {
            Attempt().outcome = AuthAttempt::Outcome::Failed;
            Attempt().note = e_.Clean(port_.port, ex.what());
        }
        QuitAndEnd();
    }
}

void Diagnosis::Engine::Probe::Connected(std::uint16_t code) {
    const platform::TSslWSocket& sock = *client_.SslSocket();
    const bool handshakeFailed =
        transport_ == Transport::Implicit && code != 0 && tcpConnected_ && replies_.empty();
    if (IsInfo()) {
        SessionInfo& s = Session();
        if (transport_ == Transport::Implicit && tcpConnected_)
            KeepTls(s.tls, sock, code == 0 || !replies_.empty(),
                    handshakeFailed ? e_.Clean(port_.port, sock.SslHandshakeText()) : "",
                    e_.options.host, e_.options.caFile);
        if (tcpConnected_) {
            s.connect = ConnectOutcome::Connected;
            s.greeting = replies_;
            if (!replies_.empty())
                s.greetingCode = smtp::TCustomSmtpClient::ParseReplyCode(replies_.back());
        } else {
            switch (code) {
            case platform::wsa::WSAECONNREFUSED:
                s.connect = ConnectOutcome::Refused;
                break;
            case platform::wsa::WSAETIMEDOUT:
                s.connect = ConnectOutcome::TimedOut;
                break;
            case platform::wsa::WSAHOST_NOT_FOUND:
            case platform::wsa::WSANO_DATA:
                s.connect = ConnectOutcome::HostNotFound;
                break;
            default:
                s.connect = ConnectOutcome::Failed;
            }
            s.connectError = Error();
        }
        if (code != 0) {
            if (handshakeFailed)
                s.error = "TLS handshake failed: " + s.tls.error;
            else if (tcpConnected_ && replies_.empty())
                s.error = "the connection ended before a greeting: " + Error();
            else if (tcpConnected_)
                s.error = "the greeting was not 220";
            End();
            return;
        }
    } else if (code != 0) {
        Attempt().outcome = AuthAttempt::Outcome::Failed;
        Attempt().note = "connection: " + Error();
        End();
        return;
    }
    // A port that greets through TLS from the first byte will not greet in clear text: the
    // clear-text look has nothing more to wait for.
    if (IsInfo() && transport_ == Transport::Implicit)
        e_.StopWaitingForGreeting(port_.port);
    Next(Stage::Ehlo, [this] { client_.Ehlo(); });
}

void Diagnosis::Engine::Probe::EhloDone(std::uint16_t code) {
    const bool afterTls = stage_ == Stage::EhloTls;
    if (IsInfo()) {
        EhloInfo& e = afterTls ? Session().ehloTls : Session().ehlo;
        e.done = !replies_.empty();
        e.code = replies_.empty() ? 0 : smtp::TCustomSmtpClient::ParseReplyCode(replies_.back());
        e.lines = replies_;
        if (code == 0)
            ParseEhlo(e);
        else
            Session().error = "EHLO: " + Error();
        if (code == 0 && !afterTls && transport_ == Transport::Clear && e.startTls) {
            Next(Stage::StartTls, [this] { client_.StartTls(); });
            return;
        }
        QuitAndEnd();
        return;
    }
    if (code != 0) {
        Attempt().outcome = AuthAttempt::Outcome::Failed;
        Attempt().note = "EHLO: " + Error();
        QuitAndEnd();
        return;
    }
    if (transport_ == Transport::StartTls && !afterTls) {
        Next(Stage::StartTls, [this] { client_.StartTls(); });
        return;
    }
    Next(Stage::Auth, [this] { client_.Auth(); });
}

void Diagnosis::Engine::Probe::StartTlsDone(std::uint16_t code) {
    const platform::TSslWSocket& sock = *client_.SslSocket();
    if (IsInfo()) {
        SessionInfo& s = Session();
        const bool handshakeRan = !sock.SslHandshakeText().empty();
        if (handshakeRan || code == 0)
            KeepTls(s.tls, sock, code == 0,
                    code == 0 ? "" : e_.Clean(port_.port, sock.SslHandshakeText()), e_.options.host,
                    e_.options.caFile);
        else {
            s.tls.tried = true;
            s.tls.error = "STARTTLS refused: " + Error();
        }
        if (code != 0) {
            s.error = "STARTTLS: " + Error();
            QuitAndEnd();
            return;
        }
        Next(Stage::EhloTls, [this] { client_.Ehlo(); });
        return;
    }
    if (code != 0) {
        Attempt().outcome = AuthAttempt::Outcome::Failed;
        Attempt().note = "STARTTLS: " + Error();
        QuitAndEnd();
        return;
    }
    Next(Stage::EhloTls, [this] { client_.Ehlo(); });
}

void Diagnosis::Engine::Probe::AuthDone(std::uint16_t code) {
    AuthAttempt& a = Attempt();
    a.reply = replies_.empty() ? std::string() : replies_.back();
    const int reply = client_.ReplyCode();
    if (code == 0) {
        a.outcome = AuthAttempt::Outcome::LoggedIn;
    } else if (reply >= 400 && reply < 600 && client_.IsConnected()) {
        a.outcome = AuthAttempt::Outcome::Refused;
    } else {
        a.outcome = AuthAttempt::Outcome::Failed;
        a.note = Error();
    }
    QuitAndEnd();
}

void Diagnosis::Engine::Probe::QuitAndEnd() {
    if (!client_.IsConnected() || client_.State() != smtp::TSmtpState::smtpReady) {
        End();
        return;
    }
    stage_ = Stage::Quit;
    try {
        client_.Quit();
    } catch (const std::exception&) {
        End();
    }
}

void Diagnosis::Engine::Probe::End() {
    if (ended_)
        return;
    ended_ = true;
    if (client_.State() != smtp::TSmtpState::smtpReady || client_.IsConnected())
        client_.Abort();
    e_.ProbeEnded();
}

void Diagnosis::Engine::Probe::Expire(const std::string& limit) {
    if (ended_)
        return;
    if (IsInfo()) {
        SessionInfo& s = Session();
        switch (stage_) {
        case Stage::Connecting:
        case Stage::Greeting:
            if (!tcpConnected_) {
                s.connect = ConnectOutcome::TimedOut;
                s.connectError = limit;
            } else {
                s.connect = ConnectOutcome::Connected;
                s.greeting = replies_;
                s.error = transport_ == Transport::Implicit ? "no TLS greeting: " + limit
                                                            : "no greeting: " + limit;
                if (transport_ == Transport::Implicit && !s.tls.tried) {
                    s.tls.tried = true;
                    s.tls.error = limit;
                }
            }
            break;
        case Stage::StartTls:
            s.tls.tried = true;
            s.tls.error = limit;
            s.error = "STARTTLS: " + limit;
            break;
        case Stage::Ehlo:
        case Stage::EhloTls:
            s.error = "EHLO: " + limit;
            break;
        default:
            break;
        }
    } else if (stage_ != Stage::Quit) {
        Attempt().outcome = AuthAttempt::Outcome::Failed;
        Attempt().note = limit;
    }
    ended_ = true;
    client_.Abort();
    e_.ProbeEnded();
}

// --- the engine ------------------------------------------------------------------------------

Diagnosis::Engine::~Engine() {
    auto& loop = platform::EventLoop::Current();
    if (deadlineTimer)
        loop.CancelTimer(deadlineTimer);
    for (auto id : graceTimers)
        loop.CancelTimer(id);
}

void Diagnosis::Engine::StartProbe(PortReport& port, Transport t, const Mechanism* m,
                                   std::size_t authIndex) {
    probes.emplace_back(*this, port, t, m, authIndex);
    probes.back().Start();
}

void Diagnosis::Engine::Start() {
    started = true;
    startedAt = NowMs();
    deadline = startedAt + static_cast<std::uint64_t>(std::max(1, options.timeoutMs));
    report.host = options.host;
    report.login = options.login;
    report.timeoutMs = options.timeoutMs;
    if (options.proxyType != smtp::TSmtpProxyType::smtpNoProxy) {
        static const char* const kSchemes[] = {"", "socks4", "socks4a", "socks5", "http"};
        report.proxy = std::string(kSchemes[static_cast<int>(options.proxyType)]) + "://" +
                       options.proxyHost + ":" + options.proxyPort;
    }
    const std::vector<int>& ports = options.ports.empty() ? kDefaultPorts : options.ports;
    for (int p : ports)
        if (std::none_of(report.ports.begin(), report.ports.end(),
                         [p](const PortReport& r) { return r.port == p; }))
            report.ports.push_back(PortReport{p, {}, {}, {}});
    // The ports stay where they are from here on: probes hold references to them.
    auto& loop = platform::EventLoop::Current();
    deadlineTimer = loop.AddTimer(deadline - startedAt, [this] {
        deadlineTimer = 0;
        Expire();
    });
    for (PortReport& port : report.ports) {
        const bool usual =
            std::find(options.implicitTlsPorts.begin(), options.implicitTlsPorts.end(),
                      port.port) != options.implicitTlsPorts.end();
        StartProbe(port, Transport::Clear);
        if (usual) {
            StartProbe(port, Transport::Implicit);
        } else {
            const int grace = std::min(kGreetingGraceMs, options.timeoutMs / 3);
            PortReport* where = &port;
            graceTimers.push_back(loop.AddTimer(static_cast<std::uint64_t>(grace), [this, where] {
                if (expired || where->implicit.tried)
                    return;
                for (const Probe& p : probes)
                    if (p.IsInfo() && p.Port() == where->port &&
                        p.transport() == Transport::Clear && !p.Ended() && p.TcpConnected() &&
                        !p.Heard())
                        return StartProbe(*where, Transport::Implicit);
            }));
        }
    }
    ProbeEnded(); // every probe may have ended at once (a name that cannot be looked up)
}

void Diagnosis::Engine::ScheduleAuth(PortReport& port, const SessionInfo& s, Transport t) {
    const Options& o = options;
    if (o.login.empty())
        return;
    // What was offered in clear text, and what behind TLS.
    const EhloInfo& clear = port.clear.ehlo;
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
            port.auth.push_back(a);
            StartProbe(port, how, m, port.auth.size() - 1);
            continue;
        }
        port.auth.push_back(a);
    }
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
    const bool running =
        std::any_of(probes.begin(), probes.end(), [](const Probe& p) { return !p.Ended(); });
    if (running)
        return;
    done = true;
    report.elapsedMs = static_cast<int>(NowMs() - startedAt);
    Judge(report, options);
    if (onDone)
        platform::EventLoop::Current().Post(onDone);
}

void Diagnosis::Engine::ScheduleLogins() {
    if (!expired) {
        // Each finished clear or implicit look at a port leads to its logins, once.
        for (Probe& p : probes) {
            if (!p.IsInfo() || !p.Ended())
                continue;
            PortReport* port = nullptr;
            for (PortReport& r : report.ports)
                if (r.port == p.Port())
                    port = &r;
            SessionInfo& s = p.transport() == Transport::Implicit ? port->implicit : port->clear;
            if (s.Greeted() && s.ehlo.code == 250 &&
                authScheduled.insert({port->port, p.transport()}).second)
                ScheduleAuth(*port, s,
                             p.transport() == Transport::Implicit ? Transport::Implicit
                             : s.tls.ok                           ? Transport::StartTls
                                                                  : Transport::Clear);
        }
    }
}

void Diagnosis::Engine::Expire() {
    expired = true;
    const std::string why =
        "no answer within the time limit (" + std::to_string(options.timeoutMs) + " ms)";
    for (Probe& p : probes)
        p.Expire(why);
    ProbeEnded();
}

void Diagnosis::Engine::StopWaitingForGreeting(int port) {
    for (Probe& p : probes)
        if (p.IsInfo() && p.Port() == port && p.transport() == Transport::Clear && !p.Greeted() &&
            p.TcpConnected())
            p.Expire("the port speaks TLS from the first byte");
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

std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token, const std::string& host, const std::string& port) {
    std::vector<std::string> forms;
    if (!token.empty()) {
        // The messages as the client builds them: the token inside them is not aligned to
        // Base64's groups, so only the whole message's Base64 shows.
        forms.push_back(
            mime::Base64Encode("user=" + login + "\x01" + "auth=Bearer " + token + "\x01\x01"));
        if (!host.empty()) {
            std::string bearer = "n," + (login.empty() ? "" : "a=" + sasl::SaslName(login)) +
                                 ",\x01host=" + host + "\x01";
            if (!port.empty())
                bearer += "port=" + port + "\x01";
            forms.push_back(mime::Base64Encode(bearer + "auth=Bearer " + token + "\x01\x01"));
        }
        forms.push_back(mime::Base64Encode(token));
        forms.push_back(token);
    }
    if (!password.empty()) {
        forms.push_back(
            mime::Base64Encode(std::string(1, '\0') + login + std::string(1, '\0') + password));
        forms.push_back(mime::Base64Encode(login + std::string(1, '\0') + password));
        forms.push_back(mime::Base64Encode(password));
        forms.push_back(password);
    }
    std::string out = text;
    for (const std::string& f : forms) {
        if (f.empty())
            continue;
        for (std::size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + 4))
            out.replace(at, f.size(), "****");
    }
    return out;
}

} // namespace diagnose
