#pragma once
// Fetching small documents over HTTPS (or HTTP where asked) with libcurl's multi interface,
// driven by an EventLoop: curl's sockets are loop watches and its time-out a loop timer, so many
// fetches run at once on the calling thread, beside everything else on the loop. No threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class EventLoop;
}

namespace net {

struct FetchOptions {
    std::string caFile; // trusted authorities (PEM); empty: the system's
    std::string proxy;  // curl's proxy URL ("socks5h://host:port", "http://host:port"); empty: none
    std::string proxyUser, proxyPassword;
    int timeoutMs = 10000;
    std::size_t maxBytes = 256 * 1024; // a longer body fails the fetch
};

struct FetchResult {
    bool ok = false;   // a 200 answer arrived in full
    long status = 0;   // the HTTP status, 0 when none arrived
    std::string body;  // of a 200 answer
    std::string error; // why not ok
    std::string url;   // where the body came from, after redirections
};

class HttpsFetcher {
public:
    using Callback = std::function<void(const FetchResult& result)>;

    explicit HttpsFetcher(platform::EventLoop& loop);
    // Stops every running fetch; their callbacks never run.
    ~HttpsFetcher();
    HttpsFetcher(const HttpsFetcher&) = delete;
    HttpsFetcher& operator=(const HttpsFetcher&) = delete;

    // Starts fetching `url`; `done` runs from the loop, never from inside Fetch. An https URL
    // verifies the server's certificate and name and follows redirections to https only.
    void Fetch(const std::string& url, const FetchOptions& options, Callback done);
    bool Busy() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace net
