#pragma once
// Event-driven TCP client socket: asynchronous name lookup (c-ares, numeric addresses without a
// query) and connect, line mode, queued sends with a data-sent event, graceful close and abort.
// Every event runs from the thread's EventLoop; an exception escaping an event handler takes the
// component's background-fault path.

#include "net/socket_types.h"
#include "platform/component.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

class TWSocket : public platform::Component {
public:
    using ErrEvent = std::function<void(TWSocket* sender, std::uint16_t errCode)>;
    using SocksErrorEvent =
        std::function<void(TWSocket* sender, int error, const std::string& msg)>;
    using HttpTunnelErrorEvent =
        std::function<void(TWSocket* sender, std::uint16_t errCode,
                           const std::string& tunnelServerAuthTypes, const std::string& msg)>;

    // Longest received line kept in line mode; a longer one ends the connection with
    // WSAEMSGSIZE instead of growing memory.
    static constexpr std::size_t kDefaultLineLimit = net::kDefaultLineLimit;

    TWSocket();
    // Safe at any time, also with events pending: nothing of this socket fires afterwards.
    ~TWSocket() override;

    // Moves the socket's descriptors and lookup to the calling thread's loop.
    void ThreadAttach() override;

    // Component name; `CreatedCount` is the running number of sockets made in the process.
    const std::string& Name() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    static unsigned CreatedCount();

    // Settings, taken when the lookup or connection starts.
    TSocketFamily SocketFamily() const;
    void SetSocketFamily(TSocketFamily f);
    const std::string& Addr() const;
    void SetAddr(std::string v);
    const std::string& Port() const;
    void SetPort(std::string v);
    const std::string& Proto() const;
    void SetProto(std::string v);
    const std::string& LocalAddr() const;
    void SetLocalAddr(std::string v);
    const std::string& LocalAddr6() const;
    void SetLocalAddr6(std::string v);

    // Line mode: OnDataAvailable fires once per received line; ReceiveStr yields that line with
    // its line end. A line ends at the last character of LineEnd (LF by default, so both CR LF and
    // a bare LF end a line). Outside line mode ReceiveStr yields what has arrived.
    bool LineMode() const;
    void SetLineMode(bool v);
    const std::string& LineEnd() const;
    void SetLineEnd(std::string v);
    std::size_t LineLimit() const;
    void SetLineLimit(std::size_t v);

    // Proxy settings. A non-empty SocksServer (SocksLevel "4", "4A" or "5") or HttpTunnelServer
    // makes Connect go through that proxy: OnSessionConnected(0) fires once the tunnel to
    // Addr:Port stands; a refused handshake fires OnSocksError or OnHttpTunnelError with its code
    // (20000-20017, 21000-21599) and text, then OnSessionConnected with that code. With SOCKS4A,
    // SOCKS5 and HTTP the proxy looks names up: DnsLookup then hands a name back unchanged.
    const std::string& SocksServer() const;
    void SetSocksServer(std::string v);
    const std::string& SocksPort() const;
    void SetSocksPort(std::string v);
    const std::string& SocksLevel() const;
    void SetSocksLevel(std::string v);
    TSocksAuthentication SocksAuthentication() const;
    void SetSocksAuthentication(TSocksAuthentication v);
    const std::string& SocksUsercode() const;
    void SetSocksUsercode(std::string v);
    const std::string& SocksPassword() const;
    void SetSocksPassword(std::string v);
    const std::string& HttpTunnelServer() const;
    void SetHttpTunnelServer(std::string v);
    const std::string& HttpTunnelPort() const;
    void SetHttpTunnelPort(std::string v);
    THttpTunnelAuthType HttpTunnelAuthType() const;
    void SetHttpTunnelAuthType(THttpTunnelAuthType v);
    const std::string& HttpTunnelUsercode() const;
    void SetHttpTunnelUsercode(std::string v);
    const std::string& HttpTunnelPassword() const;
    void SetHttpTunnelPassword(std::string v);

    TSocketState State() const;
    int LastError() const;

    // Starts an asynchronous lookup of `host` by SocketFamily; OnDnsLookupDone reports it and
    // DnsResult holds the first address found. A numeric address is answered without a query,
    // possibly before this returns. Raises ESocketException for an empty name.
    void DnsLookup(const std::string& host);
    // Stops a running lookup; OnDnsLookupDone then fires at once with WSAEINTR, so whoever
    // waits for the lookup learns that it ended. Nothing fires when no lookup runs.
    void CancelDnsLookup();
    const std::string& DnsResult() const;

    // Connects to Addr (a numeric address, or a name the proxy looks up; names are otherwise looked
    // up first with DnsLookup) and Port (number or service name) asynchronously;
    // OnSessionConnected reports it. Raises
    // ESocketException for settings it cannot use (empty or non-numeric address, unknown port or
    // service, socket already in use), with LastError set; nothing connects then.
    virtual void Connect();

    // Queues bytes and starts sending; never blocks. Returns the number of bytes queued, or -1
    // when the socket is not connected. OnDataSent is posted once the queue is empty, never fired
    // from inside Send.
    virtual int Send(const void* data, std::size_t len);
    int SendStr(const std::string& s) { return Send(s.data(), s.size()); }
    // Queues bytes without starting the transmission; the next Send transmits both in order.
    virtual void PutDataInSendBuffer(const void* data, std::size_t len);
    bool AllSent() const;
    // True while bytes handed to Send wait for the system to take them (OnDataSent then comes
    // only once they are gone), or the connection is failing; false when a further Send would be
    // taken at once.
    virtual bool SendBacklogged() const;
    // Bytes handed to Send that the peer has not taken yet: those still in our buffer plus those
    // in the system's send queue. A falling count tells a slow link from a dead one.
    std::size_t UnsentBytes() const;
    // While on, writes tell the kernel that more follows at once, so that a run of short pieces
    // (message lines) goes out in full segments; still one write per Send. What is held back is
    // released by the next write made with it off, and when a data-sent event passes without a
    // new Send (the writer waits for something). Off again for every new connection.
    void SetCoalescing(bool on);
    bool Coalescing() const;

    // The received text: one line with its line end in line mode (inside OnDataAvailable).
    std::string ReceiveStr();
    // Bytes received that were not handed out yet: in line mode, what follows the line being
    // handed out. Whatever sits here arrived before anything sent from now on.
    std::size_t ReceivedWaiting() const;

    // Graceful close: hands what is queued to the network, waiting up to 10 seconds for the
    // peer to take it, then closes with a FIN. When that fails the connection is reset instead
    // and OnSessionClosed carries the error. OnSessionClosed fires when a connection was open or
    // being made, before this returns. Both Close and Abort also cancel a running lookup (see
    // CancelDnsLookup).
    virtual void Close();
    // Immediate close: drops the connection and pending data; OnSessionClosed(0) fires before
    // this returns when a connection was open or being made. Safe in any state and from inside
    // any event handler of the socket.
    void Abort();

    // Local host name; raises ESocketException when it cannot be had.
    static std::string LocalHostName();

    ErrEvent OnDnsLookupDone;
    ErrEvent OnSessionConnected;
    ErrEvent OnSessionClosed;
    ErrEvent OnDataAvailable;
    ErrEvent OnDataSent;
    SocksErrorEvent OnSocksError;
    HttpTunnelErrorEvent OnHttpTunnelError;

protected:
    void AbortOnFault() override { Abort(); }

    // Hooks for a layer between the network and the socket's users (TLS). The bytes just read
    // sit at the end of `received`, from `from` on, and `eof` tells that the peer ended its
    // stream; the layer may replace them by what they carry, and returns true when they end the
    // stream although TCP stays open (nothing is read after them then). No event may fire there:
    // BeforeDeliver runs next, before any received text is handed out, and fires the layer's.
    virtual bool RawReceived(std::string& received, std::size_t from, bool eof);
    virtual void BeforeDeliver() {}
    // Sends what coalescing gathered, once the writer waits or coalescing ends; a layer that
    // gathers too hands its part over first (without a data-sent event of its own).
    virtual void SendGathered();
    // Send and PutDataInSendBuffer past any layer: the bytes go to the network as they are.
    int SendRaw(const void* data, std::size_t len);
    void PutRawInSendBuffer(const void* data, std::size_t len);
    // Adds bytes behind what coalescing gathered, without a data-sent event; they go out with it.
    void GatherRaw(const void* data, std::size_t len);
    // Forgets received text that has not been handed out yet.
    void DiscardReceived();

private:
    // The jobs the socket is made of (getting connected, sending, receiving) and what they
    // share; each keeps its own settings, which the accessors above reach.
    struct Impl;
    std::unique_ptr<Impl> impl_;

    std::string name_;
};

} // namespace net
