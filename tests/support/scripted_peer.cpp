#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string Visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c >= 127) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

ScriptedPeer::ScriptedPeer(const std::string& script, int expectTimeoutMs)
    : expectTimeoutMs_(expectTimeoutMs) {
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        line = line.substr(b);
        if (line.size() < 2 || (line[1] != ':' && line[1] != '~'))
            throw std::invalid_argument("bad script line: " + line);
        Step st{line[1] == '~' ? '~' : line[0], line.size() > 3 ? line.substr(3) : ""};
        if (line.size() == 3 && line[2] == ' ')
            st.arg.clear();
        steps_.push_back(st);
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0)
        throw std::runtime_error("scripted peer cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (connFd_ >= 0)
        ::close(connFd_);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void ScriptedPeer::Fail(std::string why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(std::move(why));
}

void ScriptedPeer::SendAll(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(connFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            Fail("send failed");
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

bool ScriptedPeer::ReadMore(int timeoutMs, int& waited, bool* eof) {
    for (;;) {
        if (stop_ || (timeoutMs >= 0 && waited >= timeoutMs))
            return false;
        pollfd p{connFd_, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        waited += 20;
        if (r <= 0)
            continue;
        char buf[65536];
        ssize_t n = ::recv(connFd_, buf, sizeof buf, 0);
        if (n <= 0) {
            *eof = true;
            return false;
        }
        inbuf_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Reads one line ended by LF (returned without CR LF); false on time-out or end of stream.
bool ScriptedPeer::ReadLine(std::string& line, int timeoutMs, bool* eof, std::string* raw) {
    *eof = false;
    int waited = 0;
    for (;;) {
        std::size_t nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            if (raw)
                *raw = inbuf_.substr(0, nl + 1);
            line = inbuf_.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            inbuf_.erase(0, nl + 1);
            return true;
        }
        if (!ReadMore(timeoutMs, waited, eof))
            return false;
    }
}

// Accepts the next connection, bounded so that a test whose client never connects still ends.
bool ScriptedPeer::Accept() {
    if (connFd_ >= 0)
        ::close(connFd_);
    connFd_ = -1;
    inbuf_.clear();
    for (int waited = 0; connFd_ < 0; waited += 20) {
        if (stop_ || waited > 10000)
            return false;
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0)
            connFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return true;
}

void ScriptedPeer::Run() {
    if (!Accept()) {
        if (!steps_.empty())
            Fail("no connection");
        finished_ = true;
        return;
    }

    bool closed = false;
    for (const Step& st : steps_) {
        if (closed)
            break;
        switch (st.kind) {
        case 'C':
        case '~': {
            std::string line;
            bool eof = false;
            if (!ReadLine(line, expectTimeoutMs_, &eof)) {
                Fail(std::string(eof ? "connection closed" : "time-out") +
                     " while expecting: " + st.arg);
                closed = true;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
            }
            const bool ok =
                st.kind == 'C' ? line == st.arg : std::regex_match(line, std::regex(st.arg));
            if (!ok) {
                Fail("expected '" + st.arg + "', got '" + Visible(line) + "'");
                closed = true;
            }
            break;
        }
        case 'S':
            SendAll(st.arg + "\r\n");
            break;
        case 'R':
            SendAll(Unescape(st.arg));
            break;
        case 'D': {
            for (;;) {
                std::string line, raw;
                bool eof = false;
                if (!ReadLine(line, expectTimeoutMs_, &eof, &raw)) {
                    Fail("message data did not end with '.'");
                    closed = true;
                    break;
                }
                if (line == ".")
                    break;
                std::lock_guard<std::mutex> lock(mutex_);
                data_ += raw;
            }
            break;
        }
        case 'W':
            for (int t = 0, ms = std::stoi(st.arg); t < ms && !stop_; t += 10)
                ::usleep(10000);
            break;
        case 'X':
            ::shutdown(connFd_, SHUT_RDWR);
            closed = true;
            break;
        case 'B': {
            const std::string want = Unescape(st.arg);
            bool eof = false;
            int waited = 0;
            while (inbuf_.size() < want.size() && ReadMore(expectTimeoutMs_, waited, &eof)) {
            }
            const std::string got = inbuf_.substr(0, want.size());
            inbuf_.erase(0, got.size());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(Visible(got));
            }
            if (got != want) {
                Fail("expected bytes '" + Visible(want) + "', got '" + Visible(got) + "'" +
                     (eof ? " and the end of the connection" : ""));
                closed = true;
            }
            break;
        }
        case 'F': {
            const std::string chunk = Unescape(st.arg);
            for (std::size_t sent = 0; sent < (1u << 20) && !stop_; sent += chunk.size())
                if (::send(connFd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
                    break;
            break;
        }
        case 'A':
            if (!Accept()) {
                Fail("no further connection");
                closed = true;
            }
            break;
        default:
            Fail(std::string("unknown step ") + st.kind);
            closed = true;
        }
    }
    scriptDone_ = true;

    // Whatever comes after the script is unexpected; wait for the client to close.
    if (!closed) {
        for (;;) {
            std::string line;
            bool eof = false;
            if (ReadLine(line, -1, &eof)) {
                Fail("unexpected line after the script: '" + Visible(line) + "'");
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
                continue;
            }
            break; // end of stream or stop
        }
        if (!inbuf_.empty())
            Fail("unexpected bytes after the script: '" + Visible(inbuf_) + "'");
    }
    finished_ = true;
}

std::vector<std::string> ScriptedPeer::Finish(int limitMs) {
    for (int t = 0; !finished_ && t < limitMs; t += 10)
        ::usleep(10000);
    if (!finished_) {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (!scriptDone_)
            Fail("script not finished");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::vector<std::string> ScriptedPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptedPeer::Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::uint16_t UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace testsupport
