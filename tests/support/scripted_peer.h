#pragma once
// A scripted SMTP peer on loopback. It listens on a free port, accepts one connection and follows
// a dialogue, one step per line:
//
//   C: <line>   expect exactly this client line (without its line end)
//   C~ <regex>  expect a client line matching this regular expression
//   S: <line>   send this line followed by CR LF
//   R: <bytes>  send raw bytes; \r, \n, \\ and \xHH are unescaped
//   D:          read message lines up to and including the "." line; stored in Data()
//   D: <n>      the same, reading at most about n bytes per second (a slow link)
//   W: <ms>     pause; when the client closes meanwhile, the script ends there, unfinished
//   H: <ms>     pause without reading anything: the client's writes back up
//   X:          close the connection (after TLS: close_notify first)
//   B: <bytes>  expect exactly these raw bytes (escaped as for R:), for binary handshakes
//   F: <bytes>  send these raw bytes over and over (up to 1 MiB) until the client stops reading
//   A:          close the connection and accept the next one
//   T: <cert> <key> [client-cert]
//               switch to TLS as the server with these PEM files (asking for a client
//               certificate with the third word); the steps after it speak through TLS
//   T! <cert> <key>
//               the same, but the client is expected to refuse the handshake
//   Z:          end the TLS session with close_notify and leave the TCP connection open
//   N:          ask for a TLS 1.2 renegotiation; the new handshake runs while later steps read,
//               and the script fails when it has not completed by the end
//   N: full     the same, refusing to resume the session: a full handshake, whose last
//               message comes from the server
//   K:          send a TLS 1.3 KeyUpdate that asks the client to update its keys too
//   P: <bytes>  send raw bytes (escaped as for R:) past TLS, straight onto the connection
//
// Any other client line, or a time-out while expecting one, is a failure: the peer records it
// and closes the connection. After the last step the peer keeps reading until the client closes,
// and anything it receives then is a failure too.

#include "support/loopback_listener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace testsupport {

// The greeting most dialogues open with.
inline constexpr const char* kGreeting = "S: 220 peer ready\n";

class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::string& script, int expectTimeoutMs = 5000);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t Port() const { return listener_.Port(); }
    std::string PortText() const { return listener_.PortText(); }

    // Waits for the peer to finish its script and the connection to end (or the limit to pass),
    // then returns the failures, empty when the whole dialogue went as scripted.
    std::vector<std::string> Finish(int limitMs = 5000);
    // True once every step has run (not when the client left during a pause).
    bool ScriptDone() const { return scriptDone_; }

    // Every line the client sent, in order, without line ends.
    std::vector<std::string> Received() const;
    // Exact bytes of the message lines read by the D: steps, with their line ends, without the
    // final "." line.
    std::string Data() const;

    // What the TLS steps saw: the server name the client sent (empty when none), whether it
    // resumed an earlier session, the subject of its certificate, and whether it ended the
    // TLS session with close_notify.
    std::string TlsServerName() const;
    bool TlsResumed() const;
    std::string TlsClientCertSubject() const;
    bool TlsCloseNotifyReceived() const;

private:
    struct Step {
        char kind;
        std::string arg;
    };
    void Run();
    bool ReadLine(std::string& line, int timeoutMs, bool* eof, std::string* raw = nullptr);
    // Reads more input into inbuf_; false on time-out or end of stream.
    bool ReadMore(int timeoutMs, int& waited, bool* eof);
    bool Accept();
    // False when the client closed the connection before the pause was over.
    bool Pause(int ms);
    void Fail(std::string why);
    void SendAll(const std::string& bytes);
    // >0 bytes read, 0 end of stream, -1 nothing yet.
    long RecvSome(char* buf, std::size_t len);
    bool StartTls(const std::string& arg, bool expectRefusal);
    void SendPastTls(const std::string& bytes);

    std::vector<Step> steps_;
    int expectTimeoutMs_;
    LoopbackListener listener_{LoopbackListener::Kind::Listening, 4};
    int connFd_ = -1;
    std::thread thread_;
    std::atomic<bool> scriptDone_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::string inbuf_;
    std::size_t readRate_ = 0; // bytes per second while a paced D: step runs; 0 = no limit

    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
    std::vector<std::string> received_;
    std::string data_;

    ::ssl_st* ssl_ = nullptr;
    std::string tlsServerName_, tlsClientSubject_;
    bool tlsResumed_ = false;
    bool closeNotify_ = false;
    bool renegotiating_ = false;
};

// Runs the calling thread's event loop until `done` holds or `limitMs` passed; returns `done()`.
template <typename Pred>
bool RunLoopUntil(Pred done, int limitMs = 5000);

// A port on loopback with nothing listening on it: connections to it are refused. It stays
// bound (without listening) until the program ends, so nothing else takes it meanwhile.
std::uint16_t UnusedPort();
// A free loopback port for a server started by a test to bind itself (free only until then).
std::uint16_t FreePortForServer();

} // namespace testsupport

#include "support/loop_util.inl"
