// The data pump against a scripted peer: what the server receives line by line, dot-stuffing,
// the local output and the size count, refusals, lost connections, and caller texts that try to
// start lines of their own.

#include "message_session.h"
#include "smtp/body.h"

#include <cstring>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace smtp;
using msgtest::Deliver;
using msgtest::FixedSources;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using testsupport::FileBytes;

// Runs a local request (SendToFile, CalcMsgSize) to its end.
void RunLocal(TCustomSmtpClient& c, const std::function<void()>& start) {
    // The flag is set from OnRequestDone and polled by the loop. The handler is cleared afterwards
    // because it holds a reference to this local. ASSERT_TRUE here leaves only this helper, so a
    // caller goes on after a timeout.
    bool done = false;
    c.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest, std::uint16_t) { done = true; };
    start();
    testsupport::RunLoopUntil([&] { return done; }, 10000);
    c.OnRequestDone = nullptr;
    ASSERT_TRUE(done);
}

// CalcMsgSize runs as a local request, and the count is read only after that request has finished.
std::int64_t MeasuredSize(TCustomSmtpClient& c) {
    RunLocal(c, [&] { c.CalcMsgSize(); });
    return c.MeasuredSize();
}

// Stream mode is set just for this run and socket mode is put back, so a later Deliver on the same
// client goes to the peer again. The send-mode check in the dot-stuffing test depends on this.
std::string SentToFile(TCustomSmtpClient& c, const std::string& path) {
    c.SetSendMode(TSmtpSendMode::smtpToStream);
    RunLocal(c, [&] { c.SendToFile(path); });
    c.SetSendMode(TSmtpSendMode::smtpToSocket);
    return FileBytes(path);
}

// FixedSources pins the Date and Message-ID, so the whole data section can be compared byte for
// byte. ".dot line" shows a leading dot doubled on the wire.
TEST(DataPump, SendsTheWholeMessageLineByLine) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetHdrFrom("sender@example.com");
    c.SetHdrTo("rcpt@example.com");
    c.SetHdrSubject("Проверка связи");
    c.SetCharSet("UTF-8");
    c.SetConvertToCharset(true);
    c.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
    c.SetMailMessage({"Привет!", "Second line", ".dot line"});
    std::vector<int> sentSizes;
    // Each event's size is collected so that their sum can be checked against the bytes the peer
    // received.
    c.OnMessageDataSent = [&](TCustomSmtpClient*, int size) { sentSizes.push_back(size); };

    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].rq, TSmtpRequest::smtpData);
    EXPECT_EQ(d.done[1].code, 0);
    EXPECT_EQ(d.data, "From: sender@example.com\r\n"
                      "To: rcpt@example.com\r\n"
                      "Subject: Проверка связи\r\n"
                      "Sender: sender@example.com\r\n"
                      "Mime-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n"
                      "Date: " +
                          msgtest::kFixedDate +
                          "\r\n"
                          "Message-ID: <" +
                          msgtest::kFixedMessageId +
                          ">\r\n"
                          "X-Mailer: Orm SMTP Component V8.8\r\n"
                          "\r\n"
                          "Привет!\r\n"
                          "Second line\r\n"
                          "..dot line\r\n");
    // One data-sent event per list entry, each with the bytes of what went out for it.
    EXPECT_EQ(sentSizes.size(), c.HeaderList()->Count() + 3);
    // The total equals the wire size, so the events count the CRLFs and the stuffed dots too. For
    // example, ".dot line" weighs 12 bytes as "..dot line\r\n", not 9.
    std::size_t total = 0;
    for (int s : sentSizes)
        total += static_cast<std::size_t>(s);
    EXPECT_EQ(total, d.data.size());
    EXPECT_EQ(c.MessageId(), msgtest::kFixedMessageId);
}

// The message lines ".start", "..two" and "." must become "..start", "...two" and "..": each gets
// exactly one extra dot.
TEST(DataPump, DotStuffingIsOnTheWireOnlyAndTheCountMatchesTheWire) {
    FixedSources fixed;
    msgtest::TempDir dir;
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    c.SetHdrTo("b@example.com");
    c.SetMailMessage({".start", "..two", ".", "plain"});
    const std::string attachment = dir.Write("dots.txt", ".\r\n.x\r\nend\r\n");
    c.SetEmailFiles({attachment});
    // With no encoding, the attachment's own lines "." and ".x" reach the data unchanged, so they
    // need stuffing just like body lines.
    c.OnAttachContentTypeEh = [](TCustomSmtpClient*, int, std::string&, std::string&,
                                 TSmtpEncoding& enc) { enc = TSmtpEncoding::smtpEncodeNone; };

    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 0);
    EXPECT_THAT(msgtest::BodyOf(d.data), HasSubstr("\r\n..start\r\n...two\r\n..\r\nplain\r\n"));
    EXPECT_THAT(msgtest::BodyOf(d.data), HasSubstr("\r\n..\r\n..x\r\nend\r\n"));

    const std::string file = SentToFile(c, dir.File("out.eml"));
    // Removing one dot from each wire line that starts with ".." gives back the original lines,
    // for example "...two" back to "..two". The file must equal that text, so no stuffing is
    // written to it.
    std::string unstuffed;
    for (const std::string& line : msgtest::Lines(d.data))
        unstuffed += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
    EXPECT_EQ(file, unstuffed);

    // The measured size follows the wire, stuffed dots included, even though the file written just
    // before holds none of them.
    EXPECT_EQ(MeasuredSize(c), static_cast<std::int64_t>(d.data.size()));
    EXPECT_EQ(c.SendMode(), TSmtpSendMode::smtpToSocket);
}

TEST(DataPump, CountOfAMessageWithAttachmentsMatchesTheWire) {
    FixedSources fixed;
    msgtest::TempDir dir;
    std::string binary;
    // A fixed byte pattern, the same on every run, so the expected size does not vary.
    for (int i = 0; i < 5000; ++i)
        binary += static_cast<char>((i * 7919) & 0xFF);
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    c.SetHdrTo("b@example.com");
    c.SetHdrSubject("sizes");
    c.SetMailMessage({"text"});
    c.SetEmailFiles({dir.Write("blob.bin", binary), dir.Write("note.txt", "a=b\r\n.line\r\n")});
    c.OnAttachContentTypeEh = [](TCustomSmtpClient*, int n, std::string&, std::string&,
                                 TSmtpEncoding& enc) {
        // Only the attachment the handler numbers 1 is switched to quoted-printable. This puts a
        // quoted-printable part into the message whose size is counted.
        if (n == 1)
            enc = TSmtpEncoding::smtpEncodeQP;
    };
    const auto d = Deliver(c);
    ASSERT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 0);
    // The size count must equal the bytes the peer received, with attachments in their chosen
    // encodings.
    EXPECT_EQ(MeasuredSize(c), static_cast<std::int64_t>(d.data.size()));
}

TEST(DataPump, ConnectionDroppedMidMessageEndsTheRequest) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetOwnHeaders(true);
    // An endless body: only the server's close can end it.
    c.OnGetData = [](TCustomSmtpClient*, int n, char* line, int, bool&) {
        std::snprintf(line, 64, "line %d", n);
    };
    const auto d = Deliver(c, "C~ line .*\nC~ line .*\nX:\n");
    EXPECT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, kErrConnectionClosed);
    EXPECT_NE(d.requestError, 0);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.State(), TSmtpState::smtpReady);
}

TEST(DataPump, EmptyMessageIsJustTheEnd) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetOwnHeaders(true);
    // With own headers on and no body lines, nothing goes between DATA and the end, so the
    // captured data is empty.
    const auto d = Deliver(c);
    EXPECT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 0);
    EXPECT_EQ(d.data, "");
    EXPECT_THAT(d.received, ElementsAre("DATA"));
}

TEST(DataPump, FinalDotRefusedEndsWithItsCode) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetMailMessage({"x"});
    // The peer refuses the final dot with 552. That code becomes the request's result, and the
    // reply line, unchanged, becomes the error message.
    const auto d = Deliver(c, "D:\nS: 552 too big\n");
    EXPECT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 552);
    EXPECT_EQ(d.errorMessage, "552 too big");
}

// --- caller texts that try to start lines of their own -------------------------------------------

struct InjectionCase {
    // Printed as the parameter and used as the suffix of each generated test name.
    const char* name;
    // Changes the base message built in the test body before it is delivered.
    std::function<void(TSmtpCli&)> setup;
    std::vector<std::string> expectedLines; // must all appear, in this order, as whole lines
};

// Without this, gtest would print the parameter's raw bytes, which include a std::function.
void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageInjection : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(MessageInjection, NeverReachesTheWireAsALineOfItsOwn) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetHdrFrom("a@example.com");
    c.SetHdrTo("b@example.com");
    c.SetHdrSubject("s");
    c.SetMailMessage({"body"});
    GetParam().setup(c);
    const auto d = Deliver(c);
    // The data ended with the client's own "." and nothing followed it (the peer fails on
    // anything else).
    ASSERT_THAT(d.failures, IsEmpty());
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, 0);
    const auto lines = msgtest::Lines(d.data);
    // A lone "." would end the data early. A CR or LF left inside a line would give the peer a
    // line the client never composed.
    for (const std::string& line : lines) {
        EXPECT_NE(line, ".");
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    // No header line that the client did not compose.
    const auto header = msgtest::Lines(msgtest::HeaderOf(d.data));
    // The header must still begin with the client's From line, and no Bcc line may appear in it,
    // whatever text the case supplied.
    EXPECT_EQ(header.front().rfind("From: ", 0), 0u);
    for (const std::string& line : header)
        EXPECT_THAT(line, Not(StartsWith("Bcc:")));
    // The iterator only moves forward, so the expected lines must appear in the given order,
    // though not next to each other. Once one is missing, every later search starts at the end and
    // fails too.
    auto it = lines.begin();
    for (const std::string& want : GetParam().expectedLines) {
        it = std::find(it, lines.end(), want);
        EXPECT_NE(it, lines.end()) << "missing line: " << want << "\nin:\n" << d.data;
    }
}

void WriteLine(char* buffer, int size, const std::string& text) {
    // snprintf writes at most size-1 bytes plus a NUL, so longer text is cut to the handler's
    // buffer.
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
}

// Cases without a handler set these rules. A CRLF pair or a lone CR becomes one space, so
// "\r\n\r\n" gives two spaces. A fold keeps its tab but loses the break. A break in a display name
// becomes a comma. A break in an address list starts a new address.
INSTANTIATE_TEST_SUITE_P(
    CallerTexts, MessageInjection,
    ::testing::Values(
        InjectionCase{"SubjectWithCrLf",
                      [](TSmtpCli& c) { c.SetHdrSubject("Hi\r\nBcc: evil@x\r\n\r\n.\r\nQUIT"); },
                      {"Subject: Hi Bcc: evil@x  . QUIT"}},
        InjectionCase{"SubjectWithFoldKeepsTheFoldUnfolded",
                      [](TSmtpCli& c) { c.SetHdrSubject("Long\r\n\tsubject"); },
                      {"Subject: Long\tsubject"}},
        InjectionCase{"SubjectWithBareLfWhenFolding",
                      [](TSmtpCli& c) {
                          // Header folding is on here, yet a bare LF must still become a space
                          // rather than a line of its own.
                          c.SetFoldHeaders(true);
                          c.SetHdrSubject("Hi\nBcc: evil@x");
                      },
                      {"Subject: Hi Bcc: evil@x"}},
        InjectionCase{"DisplayNameWithCrLf",
                      [](TSmtpCli& c) { c.SetHdrTo("\"Bob\r\nBcc: evil\" <b@example.com>"); },
                      {"To: \"Bob,Bcc: evil\" <b@example.com>"}},
        InjectionCase{"AddressListWithBareLf",
                      [](TSmtpCli& c) { c.SetHdrCc("c@example.com\nBcc: evil@x"); },
                      {"Cc: c@example.com,\"Bcc:\" <evil@x>"}},
        InjectionCase{"XMailerWithCr",
                      [](TSmtpCli& c) { c.SetXMailer("mailer\rBcc: evil@x"); },
                      {"X-Mailer: mailer Bcc: evil@x"}},
        InjectionCase{"EncodedSubjectWithCrLf",
                      [](TSmtpCli& c) {
                          // With 8-bit characters disallowed, the subject is encoded, so no exact
                          // line is expected and only the general checks apply.
                          c.SetAllow8bitChars(false);
                          c.SetHdrSubject("Привет\r\nBcc: evil@x");
                      },
                      {}},
        InjectionCase{"HeaderLineHandlerWritesBreaks",
                      [](TSmtpCli& c) {
                          // The handler rewrites the Subject line with breaks. Each extra line
                          // must go out as a continuation starting with a tab, so "." becomes
                          // "\t." and cannot end the data.
                          c.OnHeaderLine = [](TCustomSmtpClient*, char* msg, int size) {
                              if (std::strncmp(msg, "Subject:", 8) == 0)
                                  WriteLine(msg, size,
                                            std::string(msg) + "\r\nBcc: evil@x\r\n\r\n.\nQUIT");
                          };
                      },
                      {"Subject: s", "\tBcc: evil@x", "\t.", "\tQUIT"}},
        InjectionCase{"HeaderLineHandlerKeepsComposedLines",
                      [](TSmtpCli& c) {
                          // An 8-bit encoding with a non-ASCII body makes the client compose
                          // Content-Type and Content-Transfer-Encoding lines. Both must still go
                          // out, and the text added to Content-Type comes after them as a tab
                          // continuation.
                          c.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
                          c.SetMailMessage({"Grüße"});
                          c.OnHeaderLine = [](TCustomSmtpClient*, char* msg, int size) {
                              if (std::strncmp(msg, "Content-Type:", 13) == 0)
                                  WriteLine(msg, size, std::string(msg) + "\r\nX-Evil: 1");
                          };
                      },
                      {"Content-Type: text/plain; charset=\"utf-8\"",
                       "Content-Transfer-Encoding: 8bit", "\tX-Evil: 1"}},
        InjectionCase{"ProcessHeaderEntryWithBreaks",
                      [](TSmtpCli& c) {
                          // An added entry is split at its breaks into continuation lines. An
                          // entry that is just "." goes out stuffed as "..".
                          c.OnProcessHeader = [](TCustomSmtpClient*, TSmtpHeaderLines& h) {
                              h.lines.push_back("X-Custom: a\r\nBcc: evil@x\r\n\r\n.");
                              h.lines.push_back(".");
                          };
                      },
                      {"X-Custom: a", "\tBcc: evil@x", "\t.", ".."}},
        InjectionCase{"GetDataLinesWithBreaks",
                      [](TSmtpCli& c) {
                          c.OnGetData = [](TCustomSmtpClient*, int n, char* line, int max,
                                           bool& more) {
                              // The third call sets more to false, which ends the body. CR, LF and
                              // CRLF each split a line, so "\r\r." yields an empty line followed
                              // by a stuffed "..".
                              if (n == 1)
                                  WriteLine(line, max + 1, "x\r\n.\r\nMAIL FROM:<evil@x>");
                              else if (n == 2)
                                  WriteLine(line, max + 1, "y\n.\nRCPT TO:<evil@x>\r\r.");
                              else
                                  more = false;
                          };
                      },
                      {"x", "..", "MAIL FROM:<evil@x>", "y", "..", "RCPT TO:<evil@x>", "", ".."}},
        InjectionCase{"MessageLinesWithBareBreaks",
                      [](TSmtpCli& c) {
                          // Bare LF, bare CR and CRLF inside one list entry each split it, and
                          // every resulting "." line is stuffed.
                          c.SetMailMessage({"a\n.\nb", "c\r.\rd", "e\r\n."});
                      },
                      {"a", "..", "b", "c", "..", "d", "e", ".."}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a body that cannot be produced --------------------------------------------------------------

TEST(DataPump, UnreadableAttachmentAbandonsTheMessage) {
    FixedSources fixed;
    msgtest::TempDir dir;
    TSmtpCli c;
    c.SetMailMessage({"text"});
    const std::string path = dir.Write("gone.bin", "data");
    c.SetEmailFiles({path});
    // The file exists when registered and is removed before sending, so the open fails only while
    // the message is being produced.
    std::filesystem::remove(path);

    // The server never sees the end of the data: a truncated message must not be delivered.
    const auto d = Deliver(c, "D:\n");
    // The peer's failure text shows that the client never sent the final dot. The error names the
    // open failure and the file.
    EXPECT_THAT(d.failures, ElementsAre("message data did not end with '.'"));
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, kErrInternal);
    EXPECT_EQ(d.requestError, kErrInternal);
    EXPECT_THAT(d.errorMessage, StartsWith("500 EFOpenError: "));
    EXPECT_THAT(d.errorMessage, HasSubstr("gone.bin"));
    EXPECT_FALSE(c.IsConnected());

    // Produced locally, the same message fails too, and the client stays usable.
    c.SetSendMode(TSmtpSendMode::smtpToStream);
    std::uint16_t code = 0;
    bool done = false;
    c.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest, std::uint16_t e) {
        code = e;
        done = true;
    };
    // In stream mode the same open error comes back, and the client returns to the ready state.
    c.SendToFile(dir.File("out.eml"));
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return done; }));
    EXPECT_EQ(code, kErrInternal);
    EXPECT_EQ(c.State(), TSmtpState::smtpReady);

    done = false;
    c.SetSendMode(TSmtpSendMode::smtpToSocket);
    // CalcMsgSize builds the message too and meets the same error. The send mode set before it
    // stays socket.
    c.CalcMsgSize();
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return done; }));
    EXPECT_EQ(code, kErrInternal);
    EXPECT_EQ(c.SendMode(), TSmtpSendMode::smtpToSocket);
    EXPECT_EQ(c.State(), TSmtpState::smtpReady);
}

// A file whose read fails partway is not a shorter file: in no encoding may the part that was
// read go out as the whole attachment.
TEST(DataPump, AttachmentReadErrorAbandonsTheMessage) {
    const TSmtpEncoding encodings[] = {TSmtpEncoding::smtpEncodeBase64, TSmtpEncoding::smtpEncodeQP,
                                       TSmtpEncoding::smtpEncodeNone};
    for (TSmtpEncoding enc : encodings) {
        // Each encoding runs on a fresh client and delivery; the trace shows which one failed.
        SCOPED_TRACE(static_cast<int>(enc));
        FixedSources fixed;
        TSmtpCli c;
        c.SetMailMessage({"text"});
        c.SetEmailFiles({"/proc/self/mem"}); // reading at offset 0 fails with EIO
        c.OnAttachContentTypeEh = [enc](TCustomSmtpClient*, int, std::string&, std::string&,
                                        TSmtpEncoding& e) { e = enc; };
        const auto d = Deliver(c, "D:\n");
        EXPECT_THAT(d.failures, ElementsAre("message data did not end with '.'"));
        ASSERT_EQ(d.done.size(), 2u);
        EXPECT_EQ(d.done[1].code, kErrInternal);
        // A failed read must surface as a read error, never as a shorter attachment followed by
        // the final dot.
        EXPECT_THAT(d.errorMessage, StartsWith("500 EReadError: "));
        EXPECT_FALSE(c.IsConnected());
    }
}

// Header text from handlers: a line over 998 bytes is folded before white space; one that
// cannot be folded, or does not fit its buffer, gives the message up instead of cutting it.
TEST(DataPump, OverlongHeaderLinesFromHandlersAreFoldedOrAbandoned) {
    // The 150 words " word0" to " word149" take 1090 bytes. With "X-Test:" the line is 1097 bytes,
    // over the 998 limit, and it can be folded only at its spaces.
    std::string words;
    for (int i = 0; i < 150; ++i)
        words += " word" + std::to_string(i);
    const struct {
        const char* name;
        std::string added;   // by OnProcessHeader
        std::string written; // by OnHeaderLine into the X-Test line
        bool delivered;
    } cases[] = {
        {"written with spaces", "X-Test: a", "X-Test:" + words, true},
        {"added with spaces", "X-Test:" + words, "", true},
        {"written without spaces", "X-Test: a", "X-Test: " + std::string(1500, 'z'), false},
        {"added beyond the buffer", "X-Test:" + words + words + words, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSources fixed;
        TSmtpCli c1;
        c1.SetMailMessage({"text"});
        c1.OnProcessHeader = [&](TCustomSmtpClient*, TSmtpHeaderLines& h) {
            h.lines.push_back(c.added);
        };
        // The line is replaced only in cases with written text. The 1500 'z' of the third case
        // leave no space to fold at.
        c1.OnHeaderLine = [&](TCustomSmtpClient*, char* line, int size) {
            if (!c.written.empty() && std::strncmp(line, "X-Test:", 7) == 0)
                std::snprintf(line, static_cast<std::size_t>(size), "%s", c.written.c_str());
        };
        // Delivered cases get the accepting script. Under the other script the peer records that
        // the data did not end with '.'.
        const auto d = Deliver(c1, c.delivered ? msgtest::kDataAccepted : "D:\n");
        ASSERT_EQ(d.done.size(), 2u);
        if (!c.delivered) {
            EXPECT_THAT(d.failures, ElementsAre("message data did not end with '.'"));
            EXPECT_EQ(d.done[1].code, kErrInternal);
            // Giving up is reported as a 500 SmtpException, and the message is never completed.
            EXPECT_THAT(d.errorMessage, StartsWith("500 SmtpException: "));
            continue;
        }
        EXPECT_THAT(d.failures, IsEmpty());
        EXPECT_EQ(d.done[1].code, 0);
        std::string unfolded;
        for (const std::string& line : msgtest::Lines(msgtest::HeaderOf(d.data))) {
            EXPECT_LE(line.size(), 998u);
            // A line starting with a space continues the previous one, so joining it without a
            // newline undoes the folding. The search then proves that folding only added breaks
            // before existing spaces: the 1097-byte line rejoins to exactly "X-Test:" plus the
            // words.
            unfolded += (line[0] == ' ' ? "" : "\n") + line;
        }
        unfolded += "\n";
        EXPECT_NE(unfolded.find("\nX-Test:" + words + "\n"), std::string::npos);
    }
}

TEST(DataPump, FailingGetDataHandlerAbandonsTheMessage) {
    FixedSources fixed;
    TSmtpCli c;
    c.SetOwnHeaders(true);
    c.OnGetData = [](TCustomSmtpClient*, int n, char* line, int, bool&) {
        if (n == 2)
            throw std::runtime_error("source broke");
        std::strcpy(line, "first");
    };
    // The peer expects nothing after DATA: whether the line gathered before the failure reached
    // it depends on timing, but the end of the data must never come.
    const auto d = Deliver(c, "");
    ASSERT_EQ(d.done.size(), 2u);
    EXPECT_EQ(d.done[1].code, kErrInternal);
    EXPECT_EQ(d.errorMessage, "500 Exception: source broke");
    ASSERT_FALSE(d.received.empty());
    EXPECT_EQ(d.received.front(), "DATA");
    // DATA must come first, and the lone "." that would end the data must never come.
    EXPECT_THAT(d.received, Not(Contains(".")));
}

} // namespace
