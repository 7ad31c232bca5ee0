/*
 * Plays the server's side of a scripted conversation on a background thread, so a test can point a
 * client at it and afterwards check what the peer saw. The constructor parses each non-blank
 * script line into a Step (a kind letter and an argument) and starts Run. Run accepts a connection
 * from listener_, walks the steps in order, and keeps reading after the last step until the client
 * closes. All reads go through ReadMore into inbuf_, which ReadLine, Pause and the 'B' step
 * consume; after StartTls the same calls read and write through ssl_. Results (failures_,
 * received_, data_ and the TLS facts) are written under mutex_ and read by the test through the
 * accessors. Finish waits for finished_, and otherwise sets stop_ and joins the thread.
 */
#include "support/scripted_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Turns \r and \n into CR and LF and \xHH into one byte; any other escaped character is kept as
// itself, and a lone trailing backslash stays. For example, "A\x41\n" gives "AA" followed by LF.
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

// Renders bytes for failure messages: CR and LF become \r and \n, and other control or non-ASCII
// bytes become uppercase \xHH, so the byte 0xFF shows as \xFF.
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

// One server context per certificate for the whole program, so that a second peer with the same
// certificate can resume a session of the first.
SSL_CTX* ServerContext(const std::string& cert, const std::string& key, bool askClientCert) {
    static std::mutex mutex;
    // Kept to the end of the program, and reachable to its end (no leak reported).
    static auto* contexts = new std::map<std::string, SSL_CTX*>;
    std::lock_guard<std::mutex> lock(mutex);
    // The key includes the client-cert choice, so the same certificate gets separate contexts with
    // and without a client-certificate request.
    const std::string id = cert + "|" + key + (askClientCert ? "|client" : "");
    auto it = contexts->find(id);
    if (it != contexts->end())
        return it->second;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted peer cannot load " + cert);
    // A session id context must be set for a server context to resume sessions, and OpenSSL
    // refuses resumption without one once peer verification is on.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("peer"), 4);
    // The callback returns 1 for every certificate, so any client certificate is accepted. The
    // certificate is requested only so that its subject can be recorded.
    if (askClientCert)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    contexts->emplace(id, ctx);
    return ctx;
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
        // The first character is the kind. The second is ':' for a plain step, '~' for a line to
        // match as a regex, or '!' for a TLS handshake the client must refuse. The argument starts
        // after the third character, so "C~ 250.*" gives kind '~' with argument "250.*".
        if (line.size() < 2 || (line[1] != ':' && line[1] != '~' && line[1] != '!'))
            throw std::invalid_argument("bad script line: " + line);
        Step st{line[1] == '~'   ? '~'
                : line[1] == '!' ? '!'
                                 : line[0],
                line.size() > 3 ? line.substr(3) : ""};
        if (line.size() == 3 && line[2] == ' ')
            st.arg.clear();
        steps_.push_back(st);
    }

    // The thread starts only after steps_ is complete, because Run reads steps_ without the mutex.
    thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
    // Every wait loop checks stop_ at least every 20 ms, so the join does not sit out the script's
    // time-outs.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    SSL_free(ssl_);
    if (connFd_ >= 0)
        ::close(connFd_);
}

void ScriptedPeer::Fail(std::string why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(std::move(why));
}

// Writes through TLS once ssl_ exists, and plainly before that. After StartTls the socket is
// non-blocking, so WANT_WRITE waits up to 20 ms and retries. Any other failure records "send
// failed" and drops the rest of the bytes.
void ScriptedPeer::SendAll(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        long n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
            if (n <= 0 && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE) {
                pollfd p{connFd_, POLLOUT, 0};
                ::poll(&p, 1, 20);
                continue;
            }
        } else {
            n = ::send(connFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        }
        if (n <= 0) {
            Fail("send failed");
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// Writes bytes straight to the socket even while TLS is active, bypassing ssl_. EAGAIN is expected
// here because StartTls has made the socket non-blocking.
void ScriptedPeer::SendPastTls(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(connFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{connFd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        if (n <= 0) {
            Fail("send failed");
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// Returns the number of bytes read, -1 for nothing yet (the caller retries), or 0 for end of
// stream or an error. The plain path uses MSG_DONTWAIT so it never blocks.
long ScriptedPeer::RecvSome(char* buf, std::size_t len) {
    if (!ssl_) {
        ssize_t n = ::recv(connFd_, buf, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return -1;
        return n < 0 ? 0 : n;
    }
    // The error queue is cleared so that SSL_get_error judges only this read.
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0)
        return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return -1;
    // A close_notify from the client ends the stream just as a plain close does, but only this
    // case is recorded, which is how a clean TLS close is told apart from a dropped connection.
    if (e == SSL_ERROR_ZERO_RETURN)
        closeNotify_ = true;
    return 0;
}

bool ScriptedPeer::StartTls(const std::string& arg, bool expectRefusal) {
    std::istringstream words(arg);
    std::string cert, key, option;
    // The argument reads as "cert key", optionally followed by client-cert.
    words >> cert >> key >> option;
    // The library writes with plain write(): a client that hung up must not kill the program.
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(connFd_, F_SETFL, ::fcntl(connFd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(ServerContext(cert, key, option == "client-cert"));
    SSL_set_fd(ssl_, connFd_);
    SSL_set_accept_state(ssl_);
    std::string why;
    // Polls for 20 ms in whichever direction OpenSSL asks for, until the handshake completes,
    // expectTimeoutMs_ has passed, or stop_ is set.
    for (int waited = 0;; waited += 20) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl_, r);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waited < expectTimeoutMs_ &&
            !stop_) {
            pollfd p{connFd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, 20);
            continue;
        }
        // This text stays when OpenSSL's error queue holds nothing, as on a time-out or a silent
        // close.
        char buf[256] = "time-out or connection closed";
        if (unsigned long err = ERR_peek_last_error())
            ERR_error_string_n(err, buf, sizeof buf);
        why = buf;
        break;
    }
    // With expectRefusal, a failed handshake is the wanted outcome, so nothing is recorded as a
    // failure.
    if (!why.empty()) {
        if (!expectRefusal)
            Fail("TLS handshake failed: " + why);
        return false;
    }
    if (expectRefusal) {
        // TLS 1.3 clients refuse only after the server's side has ended: a refusal arrives as
        // an alert or a close right after.
        char c;
        long n = -1;
        // n stays -1 while nothing arrives. A 0 (an alert or a close) is the refusal. A data byte,
        // or a time-out that leaves n at -1, counts as acceptance. Either way the step returns
        // false, so Run stops the script.
        for (int waited = 0; n < 0 && waited < expectTimeoutMs_ && !stop_; waited += 20) {
            pollfd p{connFd_, POLLIN, 0};
            ::poll(&p, 1, 20);
            n = RecvSome(&c, 1);
        }
        if (n != 0)
            Fail("the client accepted a TLS handshake it should have refused");
        return false;
    }
    // These values are read by the test's accessors from another thread, hence the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    tlsServerName_ = sni ? sni : "";
    tlsResumed_ = SSL_session_reused(ssl_) == 1;
    if (X509* peer = SSL_get0_peer_certificate(ssl_)) {
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        tlsClientSubject_ = name;
    }
    return true;
}

// waited is shared with the caller across calls, so one ReadLine's time limit covers all the reads
// it makes. A negative timeoutMs means no limit, and only stop_ or the data ends the wait.
bool ScriptedPeer::ReadMore(int timeoutMs, int& waited, bool* eof) {
    for (;;) {
        if (stop_ || (timeoutMs >= 0 && waited >= timeoutMs))
            return false;
        // Bytes already decrypted inside ssl_ do not show on the socket, so the poll is skipped
        // while some are pending.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{connFd_, POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            waited += 20;
            if (r <= 0)
                continue;
        }
        char buf[65536];
        std::size_t want = sizeof buf;
        // The rate is in bytes per second and is read in fifty slices a second; for example, 1000
        // gives 20 bytes per slice, and any rate below 50 still reads 1 byte per slice.
        if (readRate_ > 0) {
            // Paced reading: one slice per 20 ms.
            want = std::min<std::size_t>(want, std::max<std::size_t>(1, readRate_ / 50));
            ::usleep(20000);
        }
        long n = RecvSome(buf, want);
        if (n < 0)
            continue;
        if (n == 0) {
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
            // raw keeps the line exactly as it arrived, with CR LF, so that the 'D' step can store
            // the message data byte for byte.
            if (raw)
                *raw = inbuf_.substr(0, nl + 1);
            line = inbuf_.substr(0, nl);
            // A bare LF ending is accepted too; only one trailing CR is removed.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            inbuf_.erase(0, nl + 1);
            return true;
        }
        if (!ReadMore(timeoutMs, waited, eof))
            return false;
    }
}

// Waits while reading what arrives, so that a client that gives up and closes ends the pause
// at once instead of after the whole of it.
bool ScriptedPeer::Pause(int ms) {
    // Returns false only when the client closes. Bytes that arrive during the pause are kept in
    // inbuf_ for later steps.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || stop_)
            return true;
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{connFd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) <= 0)
                continue;
        }
        char buf[65536];
        const long n = RecvSome(buf, sizeof buf);
        if (n == 0)
            return false; // the client closed: nothing left to wait for
        if (n > 0)
            inbuf_.append(buf, static_cast<std::size_t>(n));
    }
}

// Accepts the next connection, bounded so that a test whose client never connects still ends.
bool ScriptedPeer::Accept() {
    // Resets all per-connection state, so a connection taken by an 'A' step starts plain, with no
    // TLS, an empty buffer and no pending renegotiation.
    SSL_free(ssl_);
    ssl_ = nullptr;
    renegotiating_ = false;
    if (connFd_ >= 0)
        ::close(connFd_);
    connFd_ = -1;
    inbuf_.clear();
    // Tries in 20 ms accepts for about ten seconds in all.
    for (int waited = 0; connFd_ < 0; waited += 20) {
        if (stop_ || waited > 10000)
            return false;
        connFd_ = listener_.Accept(20);
    }
    return true;
}

void ScriptedPeer::Run() {
    if (!Accept()) {
        // A script with no steps and no client is not a failure.
        if (!steps_.empty())
            Fail("no connection");
        finished_ = true;
        return;
    }

    bool closed = false;
    bool leftDuringPause = false;
    for (const Step& st : steps_) {
        // The first failed step ends the script; the steps after it never run.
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
            // 'C' needs an exact line, while '~' needs the regex to match the whole line, so
            // "250.*" matches "250 OK" but not "X250".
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
            // The argument is an optional read rate. Lines are stored in data_ as received, with
            // CR LF, up to the lone "." line, which is not stored.
            readRate_ = st.arg.empty() ? 0 : std::stoul(st.arg);
            for (;;) {
                std::string line, raw;
                bool eof = false;
                if (!ReadLine(line, expectTimeoutMs_, &eof, &raw)) {
                    Fail("message data did not end with '.'");
                    closed = true;
                    break;
                }
                if (line == ".") {
                    readRate_ = 0;
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                data_ += raw;
            }
            break;
        }
        case 'W':
            if (!Pause(std::stoi(st.arg))) {
                // The client left during the pause: the steps after it never ran.
                leftDuringPause = true;
                closed = true;
            }
            break;
        case 'X':
            // Sends close_notify when TLS is active, then shuts the socket in both directions; no
            // further steps run.
            if (ssl_)
                SSL_shutdown(ssl_);
            ::shutdown(connFd_, SHUT_RDWR);
            closed = true;
            break;
        case 'T':
        case '!':
            if (!StartTls(st.arg, st.kind == '!'))
                closed = true;
            break;
        case 'H':
            // Reads nothing meanwhile, so that what the client sends backs up into its socket.
            for (int left = std::stoi(st.arg); left > 0 && !stop_; left -= 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
            break;
        case 'Z':
            // Sends close_notify but keeps the socket open. SSL_shutdown returns a negative value
            // only on error.
            if (!ssl_ || SSL_shutdown(ssl_) < 0)
                Fail("cannot send close_notify");
            break;
        case 'N':
            // The server's side only sends the hello request here; the client's new hello
            // arrives with what the next steps read.
            ERR_clear_error();
            // "full" forbids resumption on renegotiation, so the client must do a full handshake.
            if (ssl_ && st.arg == "full")
                SSL_set_options(ssl_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
            if (!ssl_ || SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) {
                Fail("cannot start a renegotiation");
                closed = true;
            }
            // Checked after the last step, to see whether the client's side of the renegotiation
            // ever completed.
            renegotiating_ = true;
            break;
        case 'K':
            ERR_clear_error();
            // The key update is sent as "requested", so the client must update its own keys too.
            if (!ssl_ || SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 ||
                SSL_do_handshake(ssl_) != 1) {
                Fail("cannot send a key update");
                closed = true;
            }
            break;
        case 'P':
            SendPastTls(Unescape(st.arg));
            break;
        case 'B': {
            // Expects exact bytes regardless of line boundaries. On a time-out or end of stream,
            // got is shorter than want and fails the comparison.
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
            // Sends the chunk again and again until about 1 MiB has gone or a send fails; nothing
            // is recorded as a failure here.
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
    // A renegotiation still pending at the end means the client never answered the hello request.
    if (renegotiating_ && ssl_ && SSL_renegotiate_pending(ssl_))
        Fail("the renegotiation did not complete");
    // Tells Finish whether the steps ran to their end; a client that left during a 'W' pause
    // counts as not.
    scriptDone_ = !leftDuringPause;

    // Whatever comes after the script is unexpected; wait for the client to close.
    if (!closed) {
        for (;;) {
            std::string line;
            bool eof = false;
            // With no time limit, this waits until the client closes or stop_ is set.
            if (ReadLine(line, -1, &eof)) {
                Fail("unexpected line after the script: '" + Visible(line) + "'");
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
                continue;
            }
            break; // end of stream or stop
        }
        // Whatever remains is a partial line the client sent without a final LF.
        if (!inbuf_.empty())
            Fail("unexpected bytes after the script: '" + Visible(inbuf_) + "'");
    }
    finished_ = true;
}

std::vector<std::string> ScriptedPeer::Finish(int limitMs) {
    // Polls every 10 ms. If the thread is still running at limitMs, stop_ ends it, and only a
    // script whose steps did not all run is reported; a thread stopped while waiting for the
    // client to close is not.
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

std::string ScriptedPeer::TlsServerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsServerName_;
}

bool ScriptedPeer::TlsResumed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsResumed_;
}

std::string ScriptedPeer::TlsClientCertSubject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsClientSubject_;
}

bool ScriptedPeer::TlsCloseNotifyReceived() const {
    // Read without the mutex; closeNotify_ counts only once Run has ended.
    return finished_ && closeNotify_;
}

std::uint16_t UnusedPort() {
    // Bound without listening until the program ends: connections are refused, and neither a
    // parallel test nor the system's choice of a local port can take it meanwhile.
    static std::mutex mutex;
    // Never deleted, so the held listeners outlive every test in the program.
    static auto* held = new std::vector<std::unique_ptr<LoopbackListener>>;
    auto port = std::make_unique<LoopbackListener>(LoopbackListener::Kind::Refusing);
    const std::uint16_t number = port->Port();
    std::lock_guard<std::mutex> lock(mutex);
    held->push_back(std::move(port));
    return number;
}

std::uint16_t FreePortForServer() {
    // The listener closes at the end of this expression, so the port is free for a server to bind,
    // but unlike UnusedPort nothing holds it afterwards.
    return LoopbackListener(LoopbackListener::Kind::Refusing).Port();
}

} // namespace testsupport
