#pragma once
// The sending job of a socket: the send queue, the gathering of short writes while coalescing,
// the hint to the kernel that more follows, and the data-sent event.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace net {

class SocketLink;

class SocketSender {
public:
    explicit SocketSender(SocketLink& link) : link_(link) {}

    void Reset();
    // Queues bytes and starts sending; -1 when the socket is not connected.
    int Send(const void* data, std::size_t len);
    // Queues bytes without starting the transmission.
    void Queue(const void* data, std::size_t len);
    // Adds bytes behind what coalescing gathered, without a data-sent event.
    void Gather(const void* data, std::size_t len);
    // Sends what coalescing gathered, as the last piece for now.
    void WriteGathered();
    void SetCoalescing(bool on);
    bool Coalescing() const { return coalescing_; }

    bool AllSent() const { return gathered_.empty() && !SendPending(); }
    // Bytes not taken by the peer yet: ours plus those in the kernel's send queue.
    std::size_t Unsent() const;
    bool Broken() const { return broken_; }
    // Bytes wait for the kernel, or the connection is failing.
    bool Backlogged() const { return SendPending() || broken_; }
    bool WantsWrite() const { return SendPending() && !broken_; }
    // Writes on when the kernel takes bytes again; 0 or the error that ends the connection.
    int Writable();
    // Hands everything queued to the network, waiting for the peer to take it; 0, the error, or
    // WSAETIMEDOUT when the peer does not take it in time.
    int FlushBeforeClose();

private:
    bool SendPending() const { return sndOff_ < snd_.size(); }
    ssize_t RawWrite(const char* data, std::size_t len, bool more);
    void QueueGathered();
    int WriteQueued(bool more);
    void PostDataSent();
    void WriteOrFail(bool more);
    void Push();

    SocketLink& link_;
    std::string snd_;
    std::size_t sndOff_ = 0;
    bool dataSentPosted_ = false;
    bool broken_ = false;
    // Coalescing: Send gathers short writes in `gathered_` (never while the kernel refuses bytes,
    // so `gathered_` is empty whenever `snd_` has some), writes carry MSG_MORE, and `held_` says
    // the kernel may be keeping a partial segment back for more; `writes_` counts Send calls, to
    // tell whether a writer went on. What is gathered goes out at the gather limit, with the next
    // write made with coalescing off, when coalescing ends, and when a data-sent event passes
    // without a new Send (the writer waits for something).
    std::string gathered_;
    bool coalescing_ = false;
    bool held_ = false;
    bool pushPosted_ = false;
    std::uint64_t writes_ = 0;
    // `writes_` when OnDataSent last fired: a queue that empties after a flush of gathered bytes
    // (their event has fired already) owes no second event.
    std::uint64_t writesAtEvent_ = 0;
};

} // namespace net
