/*
 * Exercises the plain socket against a listener whose connections the test thread accepts and
 * plays itself: name lookup, connecting, line and raw receiving, sending with and without
 * coalescing, closing, reentrant and throwing handlers, error texts and the local host name.
 * WSocketTest gives every test a fresh socket whose handlers log each event as a string such as
 * "connected 0" or "data 250 ok\r\n", so tests compare exact event sequences. Its Connect puts the
 * socket in line mode, connects to the listener and keeps the accepted descriptor in peer, which
 * the tests then drive with plain blocking or non-blocking calls. Everything runs on one thread,
 * so the socket makes progress only while Until, RunFor or PeerRead runs the event loop.
 */
#include "net/wsocket.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "support/loopback_listener.h"
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using net::ESocketException;
using net::TSocketFamily;
using net::TSocketState;
using net::TWSocket;
namespace wsa = net::wsa;

namespace {

// Runs the event loop for ms milliseconds by waiting for the tick count to pass a deadline; the
// extra 1000 ms on RunLoopUntil's own bound only keeps that bound from ending the wait first.
void RunFor(int ms) {
    const auto end = platform::TickCount64() + static_cast<std::uint64_t>(ms);
    testsupport::RunLoopUntil([&] { return platform::TickCount64() >= end; }, ms + 1000);
}

void PeerSend(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL keeps a send to a connection the socket already closed from raising
        // SIGPIPE; partial sends are resumed from off.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        // A failing ASSERT here returns from PeerSend only and marks the test failed; the caller
        // goes on running.
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
    }
}

// Drains what the peer can read now; true once it saw the end of the stream.
bool PeerDrain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes recv return -1 when nothing is waiting; -1 and errors end the loop
        // with false, while 0 is the end of the stream and gives true.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            into.append(buf, static_cast<std::size_t>(n));
        else
            return n == 0;
    }
}

// Reads until `want` bytes or the end of the stream arrived, keeping the loop running meanwhile.
std::string PeerRead(int fd, std::size_t want, bool untilEof = false) {
    std::string got;
    // Drains on every loop iteration so the socket can keep sending; with untilEof the byte count
    // is ignored, and after 5 s whatever arrived is returned.
    testsupport::RunLoopUntil(
        [&] {
            bool eof = PeerDrain(fd, got);
            return eof || (!untilEof && got.size() >= want);
        },
        5000);
    return got;
}

class WSocketTest : public testing::Test {
protected:
    void SetUp() override { NewSocket(); }
    void TearDown() override {
        sock.reset();
        ClosePeer();
    }

    // Replaces any previous socket, destroying it, and clears the log, so each loop iteration of a
    // test starts with a new connection state.
    void NewSocket() {
        sock = std::make_unique<TWSocket>();
        events.clear();
        sock->OnDnsLookupDone = [this](TWSocket*, std::uint16_t e) {
            events.push_back("dns " + std::to_string(e));
        };
        sock->OnSessionConnected = [this](TWSocket*, std::uint16_t e) {
            events.push_back("connected " + std::to_string(e));
        };
        sock->OnSessionClosed = [this](TWSocket*, std::uint16_t e) {
            events.push_back("closed " + std::to_string(e));
        };
        sock->OnDataAvailable = [this](TWSocket* s, std::uint16_t) {
            events.push_back("data " + s->ReceiveStr());
        };
    }

    void ClosePeer() {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }

    // Connects in line mode and accepts; leaves `events` empty.
    void Connect() {
        sock->SetLineMode(true);
        sock->SetAddr("127.0.0.1");
        sock->SetPort(listener.PortText());
        sock->Connect();
        // Connect returns before the connection exists; the result comes later as an event.
        EXPECT_EQ(sock->State(), TSocketState::wsConnecting);
        ASSERT_TRUE(Until([&] { return !events.empty(); }));
        ASSERT_EQ(events, std::vector<std::string>{"connected 0"});
        ASSERT_EQ(sock->State(), TSocketState::wsConnected);
        // Accepted after the connected event, since the kernel finishes the TCP handshake and
        // queues the connection before anyone calls accept.
        peer = listener.Accept(3000);
        ASSERT_GE(peer, 0);
        // Cleared so tests see only the events they cause themselves.
        events.clear();
    }

    // Closes gracefully while the peer reads on another thread (Close may wait for it to take
    // what is queued); what the peer read up to the end of the stream.
    std::string CloseWhilePeerReads() {
        std::string got;
        // Reading on another thread is required because Close may block until the peer takes what
        // is queued, and the test thread is busy inside Close; the recv loop ends at the end of
        // the stream or an error.
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = recv(peer, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<std::size_t>(n));
        });
        sock->Close();
        reader.join();
        return got;
    }

    template <typename Pred>
    bool Until(Pred p, int ms = 5000) {
        return testsupport::RunLoopUntil(p, ms);
    }

    // The test thread accepts and plays the peer with plain blocking calls.
    testsupport::LoopbackListener listener;
    std::unique_ptr<TWSocket> sock;
    std::vector<std::string> events;
    // -1 while no connection has been accepted.
    int peer = -1;
};

// ---- name lookup ----

TEST_F(WSocketTest, LookupReportsOnceThroughTheLoop) {
    struct Case {
        const char* host;
        TSocketFamily family;
        int error;
        const char* result;
    };
    // Literals come back as given even when the family asks for IPv4, so only real names are
    // resolved; names that do not exist give WSAHOST_NOT_FOUND and an empty result.
    const Case cases[] = {
        {"127.0.0.1", TSocketFamily::sfIPv4, 0, "127.0.0.1"},
        {"::1", TSocketFamily::sfIPv4, 0, "::1"},
        // Literals in brackets and with a zone are numbers, not names to look up.
        {"[::1]", TSocketFamily::sfIPv4, 0, "::1"},
        {"[IPv6:::1]", TSocketFamily::sfIPv4, 0, "::1"},
        {"[127.0.0.1]", TSocketFamily::sfIPv4, 0, "127.0.0.1"},
        {"fe80::1%lo", TSocketFamily::sfIPv4, 0, "fe80::1%lo"},
        {"[fe80::1%1]", TSocketFamily::sfIPv4, 0, "fe80::1%1"},
        {"localhost", TSocketFamily::sfIPv4, 0, "127.0.0.1"},
        {"localhost", TSocketFamily::sfAnyIPv4, 0, "127.0.0.1"},
        {"nonexistent.invalid", TSocketFamily::sfIPv4, wsa::WSAHOST_NOT_FOUND, ""},
        {"Mail.Example.INVALID.", TSocketFamily::sfAny, wsa::WSAHOST_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        NewSocket();
        sock->SetSocketFamily(c.family);
        sock->DnsLookup(c.host);
        // Even a literal must be reported through the loop, never from inside DnsLookup itself.
        EXPECT_TRUE(events.empty()) << "reported from inside DnsLookup";
        // A generous bound, since a name that does not exist may take a while to fail on a slow
        // resolver.
        ASSERT_TRUE(Until([&] { return !events.empty(); }, 20000));
        // Running a little longer after the first event would catch a second, duplicate report.
        RunFor(20);
        EXPECT_EQ(events, std::vector<std::string>{"dns " + std::to_string(c.error)});
        EXPECT_EQ(sock->DnsResult(), c.result);
    }
}

TEST_F(WSocketTest, ConnectsToIpv6LiteralsInBracketsAndWithAZone) {
    // The test makes its own IPv6 listener on ::1; port 0 lets the kernel choose, and getsockname
    // reads the chosen port back into sa.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    // The same loopback address spelled with brackets, with a zone, and with both; each must
    // connect.
    for (const char* addr : {"[::1]", "::1%lo", "[::1%1]"}) {
        SCOPED_TRACE(addr);
        NewSocket();
        sock->SetAddr(addr);
        sock->SetPort(std::to_string(ntohs(sa.sin6_port)));
        sock->Connect();
        ASSERT_TRUE(Until([&] { return !events.empty(); }));
        EXPECT_EQ(events, std::vector<std::string>{"connected 0"});
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn, 0);
        // Abort ends each connection so the next iteration's NewSocket starts from a closed
        // socket.
        sock->Abort();
        close(conn);
    }
    close(fd);
}

TEST_F(WSocketTest, LookupOfEmptyNameRaises) {
    // An empty name is rejected synchronously, and nothing is reported later either.
    EXPECT_THROW(sock->DnsLookup(""), ESocketException);
    RunFor(20);
    EXPECT_TRUE(events.empty());
}

TEST_F(WSocketTest, CancelledLookupReportsInterruptionOnceAndNothingLater) {
    for (const char* host : {"127.0.0.1", "localhost", "nonexistent.invalid"}) {
        SCOPED_TRACE(host);
        NewSocket();
        sock->DnsLookup(host);
        // The first cancel reports the interruption at once, from inside the call; the second
        // finds nothing to cancel and adds no event.
        sock->CancelDnsLookup();
        sock->CancelDnsLookup();
        EXPECT_EQ(events, std::vector<std::string>{"dns 10004"});
        // Waiting afterwards proves the cancelled lookup's own result never arrives.
        RunFor(100);
        EXPECT_EQ(events, std::vector<std::string>{"dns 10004"});
    }
}

TEST_F(WSocketTest, DestroyingDuringLookupIsSilent) {
    for (const char* host : {"127.0.0.1", "localhost", "nonexistent.invalid"}) {
        SCOPED_TRACE(host);
        NewSocket();
        sock->DnsLookup(host);
        // Destroying the socket while the lookup runs must drop its result, so no handler runs
        // with a dead socket.
        sock.reset();
        RunFor(100);
        EXPECT_TRUE(events.empty());
    }
}

// ---- connecting ----

TEST_F(WSocketTest, RefusedConnectionReportsCodeWithoutClosedEvent) {
    // A port nothing listens on, so loopback refuses the connection; the table at the end of this
    // file maps 10061 to "Connection refused".
    const std::string port = std::to_string(testsupport::UnusedPort());
    sock->SetAddr("127.0.0.1");
    sock->SetPort(port);
    sock->Connect();
    ASSERT_TRUE(Until([&] { return !events.empty(); }));
    RunFor(50);
    // A refused attempt reports only the connected event with the error code; no closed event
    // follows.
    EXPECT_EQ(events, std::vector<std::string>{"connected 10061"});
    EXPECT_EQ(sock->State(), TSocketState::wsClosed);
    EXPECT_EQ(sock->LastError(), wsa::WSAECONNREFUSED);
    // Sending on the closed socket returns -1.
    EXPECT_EQ(sock->SendStr("x"), -1);
}

TEST_F(WSocketTest, UnusableSettingsRaiseAndConnectNothing) {
    struct Case {
        const char* addr;
        const char* port;
        const char* localAddr;
    };
    // Each case has one unusable setting: port 0, a port out of range, an unknown service, an
    // empty port, an empty address, a host name where Connect takes only addresses, a malformed
    // local address, and a documentation-range local address this host does not own.
    const Case cases[] = {
        {"127.0.0.1", "0", "0.0.0.0"},
        {"127.0.0.1", "65536", "0.0.0.0"},
        {"127.0.0.1", "nosuchservice", ""},
        {"127.0.0.1", "", "0.0.0.0"},
        {"", "25", "0.0.0.0"},
        {"localhost", "25", "0.0.0.0"},
        {"127.0.0.1", "25", "not-an-address"},
        {"127.0.0.1", "25", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << " " << c.port << " " << c.localAddr);
        NewSocket();
        sock->SetAddr(c.addr);
        sock->SetPort(c.port);
        sock->SetLocalAddr(c.localAddr);
        // Each case throws synchronously, leaves a non-zero LastError and a closed socket, and
        // reports no event later.
        EXPECT_THROW(sock->Connect(), ESocketException);
        EXPECT_NE(sock->LastError(), 0);
        EXPECT_EQ(sock->State(), TSocketState::wsClosed);
        RunFor(20);
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(WSocketTest, ServiceNameAndLocalAddressAreAccepted) {
    sock->SetAddr("127.0.0.1");
    // "smtp" is accepted as a service name in place of a number, and the local address is accepted
    // as well.
    sock->SetPort("smtp");
    sock->SetLocalAddr("127.0.0.1");
    EXPECT_NO_THROW(sock->Connect());
    EXPECT_EQ(sock->State(), TSocketState::wsConnecting);
    // Aborted before any result, so the outcome of the attempt does not matter here.
    sock->Abort();
}

TEST_F(WSocketTest, ConnectWhileConnectedRaisesAndKeepsTheConnection) {
    Connect();
    // A second Connect is rejected and must leave the existing connection alone.
    EXPECT_THROW(sock->Connect(), ESocketException);
    EXPECT_EQ(sock->State(), TSocketState::wsConnected);
}

TEST_F(WSocketTest, AbortWhileConnectingEndsTheAttempt) {
    sock->SetAddr("127.0.0.1");
    sock->SetPort(listener.PortText());
    sock->Connect();
    // Aborting a pending attempt reports "closed 0" at once, and no connected event arrives
    // afterwards.
    sock->Abort();
    EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
    RunFor(50);
    EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
}

// ---- receiving ----

TEST_F(WSocketTest, LineModeDeliversOneLinePerEvent) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool peerCloses;
        std::vector<std::string> expected;
    };
    // Each case lists the chunks the peer sends, whether the peer then closes, and the exact
    // events expected: LF alone ends a line, a lone CR does not, and a partial last line is
    // delivered as it is before the closed event.
    const Case cases[] = {
        {"several lines in one segment",
         {"250-a\r\n250-b\r\n250 c\r\n"},
         false,
         {"data 250-a\r\n", "data 250-b\r\n", "data 250 c\r\n"}},
        {"bare LF", {"x\ny\n"}, false, {"data x\n", "data y\n"}},
        {"line split over segments", {"22", "0 o", "k\r\n"}, false, {"data 220 ok\r\n"}},
        {"lone CR inside a line", {"a\rb\r\n"}, false, {"data a\rb\r\n"}},
        {"partial last line before close",
         {"221 bye\r\nrest"},
         true,
         {"data 221 bye\r\n", "data rest", "closed 0"}},
        {"close after complete lines",
         {"1\r\n2\r\n"},
         true,
         {"data 1\r\n", "data 2\r\n", "closed 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and socket per case, so leftovers from one case cannot reach the next.
        ClosePeer();
        NewSocket();
        Connect();
        for (const auto& chunk : c.chunks) {
            PeerSend(peer, chunk);
            // Pausing after each chunk makes the chunks arrive as separate reads, which the "line
            // split over segments" case depends on.
            RunFor(20);
        }
        if (c.peerCloses)
            ClosePeer();
        // The wait's result is not asserted; the comparison below reports any mismatch.
        Until([&] { return events.size() >= c.expected.size(); });
        RunFor(20);
        EXPECT_EQ(events, c.expected);
    }
}

TEST_F(WSocketTest, UnreadLineIsDroppedNotJoinedToTheNext) {
    Connect();
    int calls = 0;
    // This handler reads only in its second call, so the first line is never taken.
    sock->OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
        if (++calls == 2)
            events.push_back(s->ReceiveStr());
    };
    PeerSend(peer, "first\r\nsecond\r\n");
    Until([&] { return calls == 2; });
    // The unread first line is dropped and does not prefix the second.
    EXPECT_EQ(events, std::vector<std::string>{"second\r\n"});
}

TEST_F(WSocketTest, OverlongLineEndsTheConnection) {
    Connect();
    // After "ok" the peer sends 100 bytes more than kDefaultLineLimit with no line end; the socket
    // delivers "ok" and then closes with 10040, WSAEMSGSIZE, "Message too long".
    PeerSend(peer, "ok\r\n" + std::string(TWSocket::kDefaultLineLimit + 100, 'x'));
    Until([&] { return events.size() >= 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"data ok\r\n", "closed 10040"}));
    EXPECT_EQ(sock->State(), TSocketState::wsClosed);
    EXPECT_EQ(sock->LastError(), wsa::WSAEMSGSIZE);
}

TEST_F(WSocketTest, OutsideLineModeEverythingArrivedIsOneRead) {
    Connect();
    // Turning line mode off after connecting applies to data received afterwards.
    sock->SetLineMode(false);
    PeerSend(peer, "abc\r\ndef");
    Until([&] { return !events.empty(); });
    // Everything that arrived comes as one event, CRLF included, with no splitting at lines.
    EXPECT_EQ(events, std::vector<std::string>{"data abc\r\ndef"});
}

TEST_F(WSocketTest, PeerEndReportsCloseCodeOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly");
        ClosePeer();
        NewSocket();
        Connect();
        int closedCalls = 0;
        // This handler closes and aborts again from inside the closed event; closedCalls must stay
        // at 1.
        sock->OnSessionClosed = [&](TWSocket* s, std::uint16_t e) {
            ++closedCalls;
            events.push_back("closed " + std::to_string(e));
            s->Abort(); // handlers may close again; nothing fires twice
            s->Close();
        };
        if (reset) {
            // A linger of zero makes the peer's close send a reset instead of an orderly end,
            // which the socket reports as 10054, "Connection reset by peer".
            linger lg{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        ClosePeer();
        Until([&] { return closedCalls > 0; });
        RunFor(30);
        EXPECT_EQ(events, std::vector<std::string>{reset ? "closed 10054" : "closed 0"});
    }
}

// ---- sending ----

TEST_F(WSocketTest, DataSentIsPostedNeverFiredInsideSend) {
    Connect();
    int sent = 0;
    bool insideSend = false;
    // insideSend is true only during SendStr, so an event fired synchronously from inside it fails
    // the expectation.
    sock->OnDataSent = [&](TWSocket*, std::uint16_t e) {
        EXPECT_FALSE(insideSend);
        EXPECT_EQ(e, 0);
        ++sent;
    };
    insideSend = true;
    // SendStr returns the number of bytes it accepted, 9 for "EHLO me\r\n".
    EXPECT_EQ(sock->SendStr("EHLO me\r\n"), 9);
    insideSend = false;
    EXPECT_EQ(sent, 0);
    // The peer already has the bytes while the event still waits in the loop; running the loop
    // afterwards delivers exactly one event.
    EXPECT_EQ(PeerRead(peer, 9), "EHLO me\r\n");
    Until([&] { return sent > 0; });
    RunFor(20);
    EXPECT_EQ(sent, 1);
}

TEST_F(WSocketTest, BufferedDataGoesOutWithTheNextSendInOrder) {
    Connect();
    // Queues 10 bytes without sending them, so AllSent is false while the peer gets nothing.
    sock->PutDataInSendBuffer("Subject: x", 10);
    EXPECT_FALSE(sock->AllSent());
    RunFor(30);
    std::string early;
    // A non-blocking check after 30 ms of loop time shows nothing was sent.
    PeerDrain(peer, early);
    EXPECT_EQ(early, "") << "PutDataInSendBuffer must not start the transmission";
    // The next send writes the queued bytes first, so the peer sees all 12 bytes in order.
    sock->SendStr("\r\n");
    EXPECT_EQ(PeerRead(peer, 12), "Subject: x\r\n");
    EXPECT_TRUE(sock->AllSent());
}

TEST_F(WSocketTest, LargeSendArrivesWholeAndDataSentFiresAfterIt) {
    Connect();
    // 8 MiB with a pattern of period 23, which divides no power-of-two block size, so a dropped,
    // repeated or swapped block changes the content.
    std::string payload(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 23);
    int sent = 0;
    std::string got;
    sock->OnDataSent = [&](TWSocket* s, std::uint16_t) {
        // The data-sent event may come only once nothing of the payload is left in the socket.
        EXPECT_TRUE(s->AllSent());
        ++sent;
    };
    sock->SendStr(payload);
    // The peer drains inside the predicate so the kernel buffers empty out and the socket can send
    // the rest.
    Until([&] {
        PeerDrain(peer, got);
        return sent > 0 && got.size() == payload.size();
    });
    EXPECT_EQ(sent, 1);
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print 8 MiB.
    EXPECT_TRUE(got == payload);
}

// While coalescing, the kernel may hold a short piece back for more. Whatever ends a run of
// pieces must release it at once: a piece sent with coalescing off (the final "." of a message),
// or a data-sent event after which the writer sends nothing (it waits for something).
TEST_F(WSocketTest, CoalescedPiecesGoOutWholeOncePerDataSentAndNothingStaysHeld) {
    struct Case {
        const char* name;
        bool lastWithoutCoalescing;
    };
    // "writer stops" releases the last piece because no send follows its event; "last piece plain"
    // sends the last piece with coalescing off.
    for (const Case& c : {Case{"writer stops", false}, Case{"last piece plain", true}}) {
        SCOPED_TRACE(c.name);
        NewSocket();
        Connect();
        constexpr int kPieces = 40;
        // Pieces are short, 8 to 9 bytes, just the kind the kernel holds back while coalescing.
        auto piece = [](int i) { return "line " + std::to_string(i) + "\r\n"; };
        std::string expected;
        for (int i = 0; i < kPieces; ++i)
            expected += piece(i);
        std::vector<int> dataSent;
        int next = 0;
        auto sendNext = [&] {
            if (c.lastWithoutCoalescing && next == kPieces - 1)
                sock->SetCoalescing(false);
            sock->SendStr(piece(next++));
        };
        // Each event logs the index of the piece just sent and sends the next, so exactly one
        // piece is outstanding at a time.
        sock->OnDataSent = [&](TWSocket*, std::uint16_t) {
            dataSent.push_back(next - 1);
            if (next < kPieces)
                sendNext();
        };
        sock->SetCoalescing(true);
        sendNext();
        // All 40 events must arrive before the peer's data is checked.
        ASSERT_TRUE(Until([&] { return static_cast<int>(dataSent.size()) == kPieces; }));
        // Loopback delivers what the kernel sends before the send call returns, so anything
        // missing now is held back (until a kernel timer, far later).
        std::string got;
        PeerDrain(peer, got);
        EXPECT_EQ(got, expected);
        std::vector<int> inOrder(kPieces);
        for (int i = 0; i < kPieces; ++i)
            inOrder[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(dataSent, inOrder) << "one data-sent event per piece, in order";
        sock->Abort();
        // Abort also resets coalescing, so a later connection on this socket starts with it off.
        EXPECT_FALSE(sock->Coalescing()) << "a new connection starts without coalescing";
        ClosePeer();
    }
}

// While coalescing, pieces gather in the socket before one system call takes them. Gathered
// bytes count as unsent, a long run goes out while it lasts instead of piling up, and a graceful
// close delivers the rest, in order.
TEST_F(WSocketTest, GatheredPiecesCountAsUnsentGoOutDuringARunAndOnClose) {
    Connect();
    sock->SetCoalescing(true);
    std::string expected;
    auto send = [&](int i) {
        // Pieces of 98 to 101 bytes with their CRLF.
        const std::string piece = "line " + std::to_string(i) + std::string(90, '.') + "\r\n";
        expected += piece;
        sock->SendStr(piece);
    };
    send(0);
    // Right after the first send the piece is still gathered in the socket, so the unsent count
    // equals its whole length.
    EXPECT_FALSE(sock->AllSent());
    EXPECT_EQ(sock->UnsentBytes(), expected.size());
    // About 490 KB sent without ever running the loop, so whatever reaches the peer before the
    // close left from inside SendStr itself.
    for (int i = 1; i < 5000; ++i)
        send(i);
    std::string got;
    PeerDrain(peer, got);
    // The bound shows that gathered bytes leave during the run instead of waiting for the loop or
    // the close.
    EXPECT_GT(got.size(), 64u * 1024) << "a run must not gather without bound";
    // The rest must come with the graceful close, appended in order after what already arrived.
    got += CloseWhilePeerReads();
    EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes arrived";
}

// ---- closing ----

TEST_F(WSocketTest, CloseAndAbortFireClosedOnceBeforeReturning) {
    for (bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "Close" : "Abort");
        ClosePeer();
        NewSocket();
        Connect();
        sock->SendStr("QUIT\r\n");
        // Both ways report "closed 0" before returning; the extra Close and Abort below must add
        // nothing.
        graceful ? sock->Close() : sock->Abort();
        EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
        EXPECT_EQ(sock->State(), TSocketState::wsClosed);
        sock->Close();
        sock->Abort();
        if (graceful) {
            // Only the graceful close must deliver QUIT before the end of the stream; the abort
            // case does not check what arrived.
            EXPECT_EQ(PeerRead(peer, 0, true), "QUIT\r\n");
        }
        RunFor(30);
        EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
    }
}

// More than the kernel buffers hold is queued when Close is called: the peer still gets every
// byte before the end of the stream.
TEST_F(WSocketTest, GracefulCloseDeliversEverythingQueued) {
    Connect();
    std::string big(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    // 8 MiB is more than the kernel buffers take at once, so part of it stays in the socket's own
    // queue, which the assertion below confirms.
    sock->Send(big.data(), big.size());
    ASSERT_FALSE(sock->AllSent()) << "the test needs data left in the socket's own queue";
    const std::string got = CloseWhilePeerReads();
    EXPECT_EQ(events, std::vector<std::string>{"closed 0"});
    EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes arrived";
}

// When the queued data cannot be delivered, Close says so rather than reporting an orderly end.
TEST_F(WSocketTest, GracefulCloseReportsUndeliveredData) {
    Connect();
    const std::string big(8 * 1024 * 1024, 'x');
    sock->Send(big.data(), big.size());
    ASSERT_FALSE(sock->AllSent());
    // The peer resets without reading; the 50 ms sleep lets the reset reach this side before
    // Close, without running the loop.
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ClosePeer(); // the peer resets the connection without reading
    usleep(50000);
    // Close returns with a single closed event whose code is not 0, because the queued data could
    // not be delivered.
    sock->Close();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0], "closed 0");
    EXPECT_EQ(sock->State(), TSocketState::wsClosed);
}

TEST_F(WSocketTest, AbortInsideDataHandlerStopsFurtherLines) {
    Connect();
    sock->OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
        events.push_back("data " + s->ReceiveStr());
        // Aborting in the first data event stops delivery of the two lines still buffered.
        s->Abort();
    };
    PeerSend(peer, "1\r\n2\r\n3\r\n");
    Until([&] { return events.size() >= 2; });
    RunFor(50);
    EXPECT_EQ(events, (std::vector<std::string>{"data 1\r\n", "closed 0"}));
}

TEST_F(WSocketTest, DestroyingInsideDataHandlerStopsEverything) {
    Connect();
    sock->OnDataAvailable = [&](TWSocket* s, std::uint16_t) {
        events.push_back("data " + s->ReceiveStr());
        // Destroys the socket from inside its own handler while a data-sent notification is still
        // queued; neither that notification nor the second line may reach a handler afterwards.
        s->SendStr("reply\r\n"); // leaves a data-sent notification queued
        sock.reset();
    };
    PeerSend(peer, "1\r\n2\r\n");
    Until([&] { return !events.empty(); });
    RunFor(50);
    EXPECT_EQ(events, std::vector<std::string>{"data 1\r\n"});
}

// Whatever type a handler throws, the loop survives and the socket is aborted.
TEST_F(WSocketTest, HandlerExceptionTakesFaultPathAndAborts) {
    struct Foreign {};
    // The three kinds of throw: a standard exception keeps its text, while an int and a type of
    // this test both become "Unknown exception"; canClose is true in every case.
    const struct {
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, "bg boom close"},
        {[] { throw 42; }, "bg Unknown exception close"},
        {[] { throw Foreign{}; }, "bg Unknown exception close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ClosePeer();
        NewSocket();
        Connect();
        sock->OnDataAvailable = [&](TWSocket*, std::uint16_t) { c.raise(); };
        sock->OnBgException = [&](platform::Component*, const std::exception& e, bool& canClose) {
            events.push_back(std::string("bg ") + e.what() + (canClose ? " close" : ""));
        };
        PeerSend(peer, "1\r\n2\r\n");
        // The exception must not escape the loop into the test.
        ASSERT_NO_THROW(Until([&] { return events.size() >= 2; }));
        RunFor(30);
        // The background-exception event comes first, then "closed 0" from the abort; the second
        // line is never delivered.
        EXPECT_EQ(events, (std::vector<std::string>{c.text, "closed 0"}));
        EXPECT_NE(sock->State(), net::TSocketState::wsConnected);
    }
}

// ---- helpers of the socket layer ----

TEST(WSocketErrorsTest, DescriptionsAndErrnoMapping) {
    // Known codes map to fixed texts; an unknown code gets "Unknown error #" followed by the
    // number.
    const std::pair<int, const char*> texts[] = {
        {10061, "Connection refused"},   {10060, "Connection timed out"},
        {11001, "Host not found"},       {10054, "Connection reset by peer"},
        {10065, "No route to host"},     {10040, "Message too long"},
        {12345, "Unknown error #12345"},
    };
    for (const auto& [code, text] : texts)
        EXPECT_EQ(net::WSocketErrorDesc(code), text);

    // Errno values map to socket-layer codes; EPIPE and ECONNRESET both become 10054, and 0 stays
    // 0.
    const std::pair<int, int> errnos[] = {
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054},
        {EPIPE, 10054},        {EHOSTUNREACH, 10065}, {0, 0},
    };
    for (const auto& [err, code] : errnos)
        EXPECT_EQ(net::WsaFromErrno(err), code) << err;
}

TEST(WSocketMiscTest, HostNameAndCreatedCount) {
    EXPECT_FALSE(TWSocket::LocalHostName().empty());
    unsigned before = TWSocket::CreatedCount();
    // Measured as a difference, so sockets made by earlier tests do not matter; two constructions
    // raise the count by two.
    TWSocket a, b;
    EXPECT_EQ(TWSocket::CreatedCount(), before + 2);
}

// The host name comes from uname(2): a child whose uname fails must get the socket layer's text.
TEST(WSocketMiscTest, HostNameFailureHasItsText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Forked so the filter below limits only the child and leaves the test process untouched.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // A seccomp program that loads the system call number, makes uname fail with EFAULT and
        // allows every other call.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_uname, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EFAULT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        std::string out = "no filter";
        // PR_SET_NO_NEW_PRIVS is required before an unprivileged process may install a filter; if
        // either call fails, the child reports "no filter" and the test fails instead of passing
        // unnoticed.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0) {
            try {
                out = "name " + TWSocket::LocalHostName();
            } catch (const net::ESocketException& e) {
                out = e.what();
            }
        }
        // The child writes its result to the pipe and leaves with _exit, so no test teardown or
        // exit handlers run twice.
        [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // The parent closed its write end first, so read reaches end of file once the child exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, "Winsock Get Host Name failed");
}

} // namespace
