/*
 * Resolves host names and DNS records with c-ares, driven by a platform::EventLoop. Launch builds
 * a shared State, stores the callback and creates a channel whose socket-state hook (SockState)
 * registers the resolver's sockets as loop watches. Socket readiness and the retry timer both call
 * Process, which feeds c-ares. When a query callback marks the State finished, Deliver tears
 * everything down and runs the user callback. The watches, timer and posted tasks hold the State
 * only weakly, so after Cancel or destruction they do nothing. The file also maps c-ares statuses
 * to Windows sockets codes and parses numeric address texts.
 */
#include "net/dns.h"

#include "net/socket_types.h"
#include "platform/event_loop.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unordered_set>

namespace net {

namespace {

// ares_library_init runs once per process, on the first call, through a static local's
// initialiser. Every later call returns that first status, so a failed initialisation is never
// retried.
int InitAresOnce() {
    static int status = [] { return ares_library_init(ARES_LIB_INIT_ALL); }();
    return status;
}

} // namespace

// Name errors map to host-not-found, and transient server or network failures to try-again.
// Cancellation and destruction map to WSAEINTR. Any status not listed falls through to
// WSANO_RECOVERY.
int WsaFromAresStatus(int status) {
    switch (status) {
    case ARES_SUCCESS:
        return 0;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
        return wsa::WSAHOST_NOT_FOUND;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
        return wsa::WSATRY_AGAIN;
    case ARES_ENOMEM:
        return wsa::WSAENOBUFS;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return wsa::WSAEINTR;
    case ARES_EBADFAMILY:
        return wsa::WSAEAFNOSUPPORT;
    default:
        return wsa::WSANO_RECOVERY;
    }
}

// IPv4 is tried first on the whole text, then IPv6 with any "%zone" split off. For example
// "[IPv6:fe80::1%2]" loses its brackets and prefix and yields AF_INET6 with scope 2. out is
// written only on success, and its text keeps the zone.
int NumericAddressFamily(const std::string& host, NumericAddress* out) {
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        // The prefix is matched case-insensitively and only inside brackets. It is removed only
        // when something follows it.
        if (text.size() > 5 && strncasecmp(text.c_str(), "IPv6:", 5) == 0)
            text.erase(0, 5);
    }
    NumericAddress a;
    int family = 0;
    if (inet_pton(AF_INET, text.c_str(), &a.v4) == 1) {
        family = AF_INET;
    } else {
        const std::size_t pct = text.find('%');
        const std::string bare = text.substr(0, pct);
        if (inet_pton(AF_INET6, bare.c_str(), &a.v6) != 1)
            return 0;
        if (pct != std::string::npos) {
            const std::string zone = text.substr(pct + 1);
            // An all-digit zone is taken as an interface number, anything else as an interface
            // name. An empty zone, an unknown name or the number 0 all leave scope at 0, and the
            // text is then rejected.
            if (!zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos)
                a.scope = static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
            else
                a.scope = zone.empty() ? 0 : if_nametoindex(zone.c_str());
            if (a.scope == 0)
                return 0;
        }
        family = AF_INET6;
    }
    if (out) {
        a.text = std::move(text);
        *out = std::move(a);
    }
    return family;
}

// Shared with the loop's watches, timer and posted task, which hold it weakly: once the owner
// lets go of it, nothing they do reaches the owner's callback.
struct DnsQuery::State {
    explicit State(platform::EventLoop& l) : loop(l) {}

    platform::EventLoop& loop;
    // Set by Launch before the channel exists and copied into every loop closure, so a closure can
    // find out whether the State still lives.
    std::weak_ptr<State> self;
    // Null before initialisation and after Teardown; Process returns at once when it is null.
    ares_channel channel = nullptr;
    // Descriptors currently registered with the loop, so Teardown can unwatch whatever c-ares has
    // not released itself.
    std::unordered_set<int> watched;
    // Zero means no timer is pending.
    platform::EventLoop::TimerId timer = 0;
    // Launch sets exactly one of the two callbacks. Active tests them, and Cancel and Deliver
    // clear them.
    Callback done;
    AnswerCallback answerDone;
    std::string answer;
    // Set by a query callback, or by Launch when the channel could not be created.
    bool finished = false;
    // Set first in Teardown, so callbacks c-ares makes while the channel is being destroyed only
    // release sockets and record no result.
    bool stopping = false;
    int error = 0;
    std::vector<std::string> addresses;

    // c-ares passes both flags as 0 when it stops using a socket. That case, and any call during
    // teardown, drops the watch. Otherwise the descriptor is watched for the requested directions.
    static void SockState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* st = static_cast<State*>(data);
        if (st->stopping || (!readable && !writable)) {
            st->watched.erase(fd);
            st->loop.Unwatch(fd);
            return;
        }
        std::uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
        std::weak_ptr<State> weak = st->self;
        st->watched.insert(fd);
        st->loop.Watch(fd, events, [weak, fd](std::uint32_t ev) {
            if (auto s = weak.lock()) {
                // Hang-up and error count as readable, so c-ares reads the socket and sees the
                // failure itself.
                bool in = ev & (EPOLLIN | EPOLLHUP | EPOLLERR);
                bool out = ev & EPOLLOUT;
                s->Process(in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
            }
        });
    }

    // The result list is freed in every case, even during teardown. A successful lookup that
    // produced no IPv4 or IPv6 address is reported as WSANO_DATA.
    static void AddrInfoDone(void* arg, int status, int, ares_addrinfo* res) {
        auto* st = static_cast<State*>(arg);
        if (!st->stopping) {
            st->finished = true;
            st->error = WsaFromAresStatus(status);
            if (status == ARES_SUCCESS && res)
                for (auto* node = res->nodes; node; node = node->ai_next)
                    st->AddAddress(node->ai_family, node->ai_addr);
            if (st->error == 0 && st->addresses.empty())
                st->error = wsa::WSANO_DATA;
        }
        if (res)
            ares_freeaddrinfo(res);
    }

    // The answer buffer belongs to c-ares and is copied. On any error the answer stays empty.
    static void AnswerDone(void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* st = static_cast<State*>(arg);
        if (st->stopping)
            return;
        st->finished = true;
        st->error = WsaFromAresStatus(status);
        if (status == ARES_SUCCESS && abuf && alen > 0)
            st->answer.assign(reinterpret_cast<const char*>(abuf), static_cast<std::size_t>(alen));
    }

    // Only IPv4 and IPv6 entries are kept. An address already in the list is skipped, so the first
    // occurrence keeps its place in the resolver's order.
    void AddAddress(int family, const sockaddr* sa) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
        else if (family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!raw || !inet_ntop(family, raw, text, sizeof text))
            return;
        std::string s(text);
        for (const auto& a : addresses)
            if (a == s)
                return;
        addresses.push_back(std::move(s));
    }

    // Runs the resolver for ready sockets (or time-outs with both BAD), then delivers or
    // re-arms. Called from the loop only, so tearing the channel down here is allowed.
    void Process(ares_socket_t readFd, ares_socket_t writeFd) {
        if (!channel)
            return;
        // A timeout passes ARES_SOCKET_BAD for both descriptors, and c-ares then only checks its
        // deadlines.
        ares_process_fd(channel, readFd, writeFd);
        if (finished)
            Deliver();
        else
            ScheduleTimeout();
    }

    // Any earlier timer is cancelled first. If ares_timeout reports nothing pending, no timer is
    // set.
    void ScheduleTimeout() {
        if (timer) {
            loop.CancelTimer(timer);
            timer = 0;
        }
        timeval tv{};
        timeval* next = ares_timeout(channel, nullptr, &tv);
        if (!next)
            return;
        // Rounded up to whole milliseconds so the timer never fires before the deadline. For
        // example 1 s and 200 µs becomes 1001 ms.
        std::uint64_t ms = static_cast<std::uint64_t>(next->tv_sec) * 1000u +
                           (static_cast<std::uint64_t>(next->tv_usec) + 999u) / 1000u;
        std::weak_ptr<State> weak = self;
        timer = loop.AddTimer(ms, [weak] {
            if (auto s = weak.lock()) {
                // The timer has already fired, so its id is cleared before Process can reach
                // ScheduleTimeout and try to cancel it.
                s->timer = 0;
                s->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
        });
    }

    // Repeating it does nothing, so Deliver, Cancel and the destructor may all call it. Watches
    // that c-ares releases during ares_destroy leave the set through SockState; the loop
    // afterwards unwatches the rest.
    void Teardown() {
        stopping = true;
        if (timer) {
            loop.CancelTimer(timer);
            timer = 0;
        }
        if (channel) {
            ares_destroy(channel);
            channel = nullptr;
        }
        for (int fd : watched)
            loop.Unwatch(fd);
        watched.clear();
    }

    // Both callbacks are moved out and cleared, so Active turns false and a second Deliver finds
    // nothing to call. The loop closure that called in holds a shared_ptr, so error, addresses and
    // answer remain alive even if the callback releases the owner.
    void Deliver() {
        Teardown();
        Callback cb = std::move(done);
        done = nullptr;
        AnswerCallback acb = std::move(answerDone);
        answerDone = nullptr;
        // Last thing: the callback may destroy the owner.
        if (cb)
            cb(error, addresses);
        else if (acb)
            acb(error, answer);
    }

    ~State() { Teardown(); }
};

DnsQuery::DnsQuery(platform::EventLoop& loop) : loop_(loop) {}

DnsQuery::~DnsQuery() {
    // Clears the callbacks before teardown, so a lookup still running never reports.
    Cancel();
}

bool DnsQuery::Active() const {
    // True from Launch until Deliver or Cancel clears the callbacks. After delivery state_ still
    // exists, but this returns false.
    return state_ && (state_->done || state_->answerDone);
}

void DnsQuery::Cancel() {
    if (!state_)
        return;
    // The callbacks are cleared before Teardown, so nothing that happens during teardown can reach
    // them. Resetting the only strong reference normally destroys the State here.
    state_->done = nullptr;
    state_->answerDone = nullptr;
    state_->Teardown();
    state_.reset();
}

void DnsQuery::Start(const std::string& host, int family, Callback done) {
    // Both lambdas capture by reference. Launch calls them before it returns, so done and host are
    // still alive when they run.
    Launch([&done](State& st) { st.done = std::move(done); },
           [&host, family](State& st) {
               ares_addrinfo_hints hints{};
               hints.ai_family = family;
               hints.ai_socktype = SOCK_STREAM;
               // ares_getaddrinfo may finish inside this call, for example from the hosts file.
               // Launch then posts the delivery instead of running it.
               ares_getaddrinfo(st.channel, host.c_str(), nullptr, &hints, &State::AddrInfoDone,
                                &st);
           });
}

void DnsQuery::StartRecords(const std::string& name, int type, AnswerCallback done) {
    Launch([&done](State& st) { st.answerDone = std::move(done); },
           [&name, type](State& st) {
               // ares_query: the name is asked as given, without the search list's suffixes.
               ares_query(st.channel, name.c_str(), 1 /* class IN */, type, &State::AnswerDone,
                          &st);
           });
}

void DnsQuery::Launch(const std::function<void(State&)>& setCallback,
                      const std::function<void(State&)>& ask) {
    // Any previous lookup is dropped first, so its callback never runs.
    Cancel();
    auto st = std::make_shared<State>(loop_);
    // self must be set before ask, because c-ares may already call SockState while it opens a
    // socket.
    st->self = st;
    setCallback(*st);
    state_ = st;

    int status = InitAresOnce();
    if (status == ARES_SUCCESS) {
        ares_options opts{};
        opts.sock_state_cb = &State::SockState;
        // A raw pointer is enough here because the State owns the channel and destroys it in
        // Teardown.
        opts.sock_state_cb_data = st.get();
        status = ares_init_options(&st->channel, &opts, ARES_OPT_SOCK_STATE_CB);
        if (status != ARES_SUCCESS)
            st->channel = nullptr;
    }
    // When initialisation fails, the mapped status becomes the lookup's error and is delivered
    // through the loop like any other answer.
    if (status != ARES_SUCCESS) {
        st->finished = true;
        st->error = WsaFromAresStatus(status);
    } else {
        ask(*st);
    }

    // An answer known at once (hosts file, failure to start) still arrives through the loop.
    std::weak_ptr<State> weak = st;
    // If the result is known at once, delivery is posted, so the callback never runs inside Start.
    // The weak capture makes a Cancel before the task runs drop the delivery.
    if (st->finished)
        loop_.Post([weak] {
            if (auto s = weak.lock())
                s->Deliver();
        });
    else
        st->ScheduleTimeout();
}

} // namespace net
