/*
 * Runs HTTP(S) fetches through libcurl's multi interface on an EventLoop. Fetch sets up an easy
 * handle and adds it to a multi handle that is made on first use. Curl then asks through Socket
 * and Timer for the descriptors and delay it needs, the loop's events come back through Action,
 * and Harvest turns each finished transfer into a FetchResult for its callback. Everything lives
 * in a State owned by a shared_ptr that loop callbacks hold only weakly, so a watch or timer that
 * fires after the fetcher is gone does nothing. Teardown, run from the destructor, drops every
 * transfer and watch without running callbacks.
 */
#include "net/https_fetch.h"

#include "platform/event_loop.h"

#include <curl/curl.h>
#include <list>
#include <sys/epoll.h>
#include <unordered_map>

namespace net {

namespace {

// The function-local static runs curl_global_init once, even across threads, and keeps its result,
// so a failed start is reported by every later Fetch instead of being retried.
int InitCurlOnce() {
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    return status;
}

} // namespace

struct HttpsFetcher::State {
    // One running fetch. Transfers live in a std::list so the address of each one, given to curl
    // as write data and error buffer, stays valid while others are added or erased.
    struct Transfer {
        CURL* easy = nullptr;
        Callback done;
        FetchResult result;
        std::size_t maxBytes = 0;
        // Set by Write when the body would pass maxBytes; Harvest tests it before curl's own error
        // for the aborted transfer.
        bool tooLong = false;
        char errorText[CURL_ERROR_SIZE] = {};
    };

    explicit State(platform::EventLoop& l) : loop(l) {}

    platform::EventLoop& loop;
    // Set by the constructor; callbacks handed to the loop capture it and lock it before use.
    std::weak_ptr<State> self;
    CURLM* multi = nullptr;
    std::list<Transfer> transfers;
    // Descriptors curl asked to watch; only the keys matter, so a remove request and Teardown
    // unwatch exactly these.
    std::unordered_map<int, bool> watched;
    platform::EventLoop::TimerId timer = 0;
    // Set by Teardown; from then on no callback is delivered, and curl's requests for watches or
    // timers only remove.
    bool stopping = false;

    static size_t Write(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // Example: maxBytes 262144, 260000 bytes held, a 4096-byte piece: 264096 passes the limit,
        // so the whole piece is refused rather than cut.
        if (t->result.body.size() + n > t->maxBytes) {
            t->tooLong = true;
            return 0; // curl stops the transfer
        }
        t->result.body.append(data, n);
        return n;
    }

    static int Socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* st = static_cast<State*>(user);
        if (what == CURL_POLL_REMOVE || st->stopping) {
            if (st->watched.erase(fd))
                st->loop.Unwatch(fd);
            return 0;
        }
        const std::uint32_t events =
            (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        st->watched[fd] = true;
        std::weak_ptr<State> weak = st->self;
        st->loop.Watch(fd, events, [weak, fd](std::uint32_t ev) {
            if (auto s = weak.lock()) {
                int mask = 0;
                // A hang-up is handed to curl as readable so that it reads and sees the end of the
                // connection.
                if (ev & (EPOLLIN | EPOLLHUP))
                    mask |= CURL_CSELECT_IN;
                if (ev & EPOLLOUT)
                    mask |= CURL_CSELECT_OUT;
                if (ev & EPOLLERR)
                    mask |= CURL_CSELECT_ERR;
                s->Action(fd, mask);
            }
        });
        return 0;
    }

    static int Timer(CURLM*, long ms, void* user) {
        auto* st = static_cast<State*>(user);
        if (st->timer) {
            st->loop.CancelTimer(st->timer);
            st->timer = 0;
        }
        // A negative ms is curl's request to drop the timer, which the cancel above has done; even
        // 0 goes through a loop timer rather than calling curl from here.
        if (ms < 0 || st->stopping)
            return 0;
        std::weak_ptr<State> weak = st->self;
        // curl must not be driven from inside its own timer callback: the loop runs it later.
        st->timer = st->loop.AddTimer(static_cast<std::uint64_t>(ms), [weak] {
            if (auto s = weak.lock()) {
                s->timer = 0;
                s->Action(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    void Action(curl_socket_t fd, int mask) {
        if (!multi)
            return;
        int running = 0;
        // CURL_SOCKET_TIMEOUT with mask 0 means the timer ran out; otherwise fd and mask say what
        // the loop saw. Any call may finish transfers, so Harvest follows each one.
        curl_multi_socket_action(multi, fd, mask, &running);
        Harvest();
    }

    // Delivers the finished transfers. A callback may destroy the fetcher: the state is kept
    // alive by a local reference and every delivery checks it is still wanted.
    void Harvest() {
        std::shared_ptr<State> keep = self.lock();
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            CURL* easy = m->easy_handle;
            const CURLcode code = m->data.result;
            // Linear search for the transfer that owns this handle.
            for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                if (it->easy != easy)
                    continue;
                Transfer& t = *it;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.result.status);
                char* where = nullptr;
                if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where)
                    t.result.url = where;
                // The length refusal also ends as a curl write error, so tooLong is tested first;
                // a transfer that curl completed still fails unless its status is exactly 200.
                if (t.tooLong)
                    t.result.error =
                        "the document is longer than " + std::to_string(t.maxBytes) + " bytes";
                else if (code != CURLE_OK)
                    t.result.error = t.errorText[0] ? t.errorText : curl_easy_strerror(code);
                else if (t.result.status != 200)
                    t.result.error = "HTTP status " + std::to_string(t.result.status);
                else
                    t.result.ok = true;
                if (!t.result.ok)
                    t.result.body.clear();
                // Callback and result are moved out before the transfer is erased, because the
                // callback may start another Fetch or destroy the fetcher.
                Callback cb = std::move(t.done);
                FetchResult result = std::move(t.result);
                curl_multi_remove_handle(multi, easy);
                curl_easy_cleanup(easy);
                transfers.erase(it);
                if (cb && !stopping)
                    cb(result);
                // The iterator was erased, so the scan must stop here.
                break;
            }
            // A callback that destroyed the fetcher ran Teardown, which freed multi; reading more
            // messages would use it.
            if (stopping || !multi)
                return;
        }
    }

    void Teardown() {
        // Set first so that any socket or timer callback curl makes while handles are removed only
        // unwatches and schedules nothing.
        stopping = true;
        if (timer) {
            loop.CancelTimer(timer);
            timer = 0;
        }
        for (auto& t : transfers) {
            if (multi)
                curl_multi_remove_handle(multi, t.easy);
            curl_easy_cleanup(t.easy);
        }
        transfers.clear();
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        for (const auto& [fd, on] : watched)
            loop.Unwatch(fd);
        watched.clear();
    }

    ~State() { Teardown(); }
};

// self is set before any Fetch can run, since Socket, Timer and fail copy it into loop callbacks.
HttpsFetcher::HttpsFetcher(platform::EventLoop& loop) : state_(std::make_shared<State>(loop)) {
    state_->self = state_;
}

// Teardown runs here and not only in ~State, because a Harvest in progress may still hold a
// reference that keeps the state alive.
HttpsFetcher::~HttpsFetcher() {
    state_->Teardown();
}

// Counts only transfers added to curl and not yet harvested; failures posted by fail are not
// included.
bool HttpsFetcher::Busy() const {
    return !state_->transfers.empty();
}

void HttpsFetcher::Fetch(const std::string& url, const FetchOptions& options, Callback done) {
    State& st = *state_;
    // Reports a failure without calling done inside Fetch: the result is posted to the loop and
    // delivered only if the state still exists and is not stopping. It moves done away, so it is
    // used at most once per Fetch.
    auto fail = [&st, &done, &url](const std::string& why) {
        FetchResult r;
        r.url = url;
        r.error = why;
        std::weak_ptr<State> weak = st.self;
        st.loop.Post([weak, done = std::move(done), r] {
            if (auto s = weak.lock())
                if (!s->stopping && done)
                    done(r);
        });
    };
    if (InitCurlOnce() != CURLE_OK)
        return fail("the HTTP library did not start");
    // The multi handle is made on the first fetch and reused; its callbacks get the raw state
    // pointer, which stays valid because Teardown frees the multi handle with the state.
    if (!st.multi) {
        st.multi = curl_multi_init();
        if (!st.multi)
            return fail("the HTTP library did not start");
        curl_multi_setopt(st.multi, CURLMOPT_SOCKETFUNCTION, &State::Socket);
        curl_multi_setopt(st.multi, CURLMOPT_SOCKETDATA, &st);
        curl_multi_setopt(st.multi, CURLMOPT_TIMERFUNCTION, &State::Timer);
        curl_multi_setopt(st.multi, CURLMOPT_TIMERDATA, &st);
    }
    CURL* easy = curl_easy_init();
    if (!easy)
        return fail("the HTTP library did not start");
    st.transfers.emplace_back();
    State::Transfer& t = st.transfers.back();
    t.easy = easy;
    t.done = std::move(done);
    t.maxBytes = options.maxBytes;
    t.result.url = url;

    // An https URL allows only https for the request and for its redirections; any other URL
    // allows only http.
    const bool https = url.rfind("https://", 0) == 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl check that the certificate names the host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    // An empty string turns off the environment's proxy variables too: only the option counts.
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
    if (!options.proxy.empty() && !options.proxyUser.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options.proxyUser.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options.proxyPassword.c_str());
    }
    // The limit covers the whole transfer, redirections included.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeoutMs));
    // Keeps curl from using signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "smtptest");
    curl_multi_add_handle(st.multi, easy);
}

} // namespace net
