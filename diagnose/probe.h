#pragma once
// The probes of a diagnosis, one connection each, driven by the calling thread's event loop. A
// look sends no credentials: greeting, EHLO, STARTTLS when offered, EHLO again, and what the
// handshake showed of the certificate. A login tries one mechanism (AUTH only, then QUIT). Their
// base drives the client: its events and trace, one request after another, the end.

#include "diagnose/mechanisms.h"
#include "diagnose/options.h"
#include "diagnose/report.h"
#include "smtp/connection_settings.h"
#include "smtp/tls_client.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace diagnose {

// Milliseconds of a steady clock.
std::uint64_t NowMs();

// What a probe needs of the run it belongs to.
class ProbeHost {
public:
    virtual const Options& RunOptions() const = 0;
    // `text` with no form of a secret left; `port` for the forms of the token that name it.
    virtual std::string Clean(int port, const std::string& text) const = 0;
    virtual void Trace(int port, const std::string& label, const std::string& line) const = 0;
    virtual void ProbeEnded() = 0;
    // The port greeted through TLS from the first byte, so it will not greet in clear text.
    virtual void StopWaitingForGreeting(int port) = 0;

protected:
    ~ProbeHost() = default;
};

// Sees the TCP connection stand before the greeting (or the TLS handshake) comes.
class ProbeClient : public smtp::TSslSmtpCli {
public:
    std::function<void()> onTcpConnected;

protected:
    void SocketConnected(std::uint16_t errCode) override;
};

class Probe {
public:
    Probe(ProbeHost& host, PortReport& port, Transport t, std::string label);
    virtual ~Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void Start();
    // Ends the probe with what it saw so far; `why` says what it was waiting for.
    void Expire(const std::string& why);
    bool Ended() const { return ended_; }
    Transport transport() const { return transport_; }
    int Port() const { return port_.port; }

protected:
    enum class Stage : std::uint8_t { Connecting, Greeting, Ehlo, StartTls, EhloTls, Auth, Quit };

    // The run's settings on this probe's port and transport.
    virtual smtp::ConnectionSettings Settings() const;
    // Just before connecting.
    virtual void Prepare() = 0;
    virtual void OnTcpConnected() {}
    // The connection did not start / a request did not; `why` is clean.
    virtual void ConnectFailed(const std::string& why) = 0;
    virtual void RequestFailed(const std::string& why) = 0;
    virtual void Connected(std::uint16_t code) = 0;
    // The request of stage_ (EHLO, STARTTLS or AUTH) ended.
    virtual void Replied(std::uint16_t code) = 0;
    virtual void TimedOut(const std::string& limit) = 0;

    // Starts the next request; one that cannot start ends the probe.
    void Next(Stage stage, const std::function<void()>& op);
    void QuitAndEnd();
    void End();
    std::string Clean(const std::string& text) const { return host_.Clean(port_.port, text); }
    std::string Error() const { return Clean(client_.ErrorMessage()); }

    ProbeHost& host_;
    PortReport& port_;
    const Transport transport_;
    const std::string label_;
    // The context outlives the client whose socket points at it.
    net::TSslContext context_;
    ProbeClient client_;
    Stage stage_ = Stage::Connecting;
    std::vector<std::string> replies_;
    bool tcpConnected_ = false;
    bool ended_ = false;
    std::uint64_t startedAt_ = 0;

private:
    void RequestDone(smtp::TSmtpRequest rq, std::uint16_t code);

    // Posted work checks it: the probe may be gone by then.
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

// A look at a port in clear text (STARTTLS when offered) or with implicit TLS.
class LookProbe final : public Probe {
public:
    LookProbe(ProbeHost& host, PortReport& port, Transport t);

    bool TcpConnected() const { return tcpConnected_; }
    bool Greeted() const { return stage_ > Stage::Greeting; }
    // Some line came (a "220-" that holds the rest back counts: the server speaks clear text).
    bool Heard() const { return Greeted() || !replies_.empty(); }

private:
    SessionInfo& Session() {
        return transport_ == Transport::Implicit ? port_.implicit : port_.clear;
    }
    smtp::ConnectionSettings Settings() const override;
    void Prepare() override;
    void OnTcpConnected() override;
    void ConnectFailed(const std::string& why) override;
    void RequestFailed(const std::string& why) override;
    void Connected(std::uint16_t code) override;
    void Replied(std::uint16_t code) override;
    void TimedOut(const std::string& limit) override;
    void EhloDone(std::uint16_t code);
    void StartTlsDone(std::uint16_t code);
};

// One mechanism's login, recorded in port.auth[authIndex].
class LoginProbe final : public Probe {
public:
    LoginProbe(ProbeHost& host, PortReport& port, Transport t, const Mechanism& m,
               std::size_t authIndex);

private:
    AuthAttempt& Attempt() { return port_.auth[authIndex_]; }
    void Fail(const std::string& note);
    smtp::ConnectionSettings Settings() const override;
    void Prepare() override;
    void ConnectFailed(const std::string& why) override { Fail(why); }
    void RequestFailed(const std::string& why) override { Fail(why); }
    void Connected(std::uint16_t code) override;
    void Replied(std::uint16_t code) override;
    void TimedOut(const std::string& limit) override;
    void EhloDone(std::uint16_t code);
    void StartTlsDone(std::uint16_t code);
    void AuthDone(std::uint16_t code);

    const Mechanism& mech_;
    const std::size_t authIndex_;
};

} // namespace diagnose
