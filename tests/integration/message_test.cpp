// Whole messages sent to an SMTP server we did not write, and read back with a MIME parser we
// did not write (Python's email package): the decoded values must equal what was sent.

#include "integration/decoded_message.h"
#include "mime/encodings.h"
#include "platform/codepage.h"
#include "smtp/body.h"
#include "support/client_probe.h"
#include "support/real_server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace smtp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::Decoded;
using testsupport::ParseWithPython;
using testsupport::SplitLines;

namespace {

// Each test sets its subject, body and encoding on `c_` and then calls Send once. The fixture owns
// one server per test, and `sent_` numbers the messages that server stores, starting from 1.
class RealServerMessage : public ::testing::Test {
protected:
    void SetUp() override {
        // The current local code page is saved so TearDown can put it back whatever the test did.
        savedCodePage_ = platform::LocalCodePage();
        platform::SetLocalCodePageForTesting(65001);
        c_.SetHost("127.0.0.1");
        c_.SetSignOn("client.test");
        c_.SetFromName("from@example.com");
        c_.RcptNameList() = {"to@example.com"};
        // The header From and To carry Cyrillic display names, so every test also checks that they
        // are encoded and decoded correctly.
        c_.SetHdrFrom("Отправитель <from@example.com>");
        c_.SetHdrTo("Получатель Тестовый <to@example.com>");
        c_.SetCharSet("UTF-8");
        c_.SetConvertToCharset(true);
    }
    void TearDown() override { platform::SetLocalCodePageForTesting(savedCodePage_); }

    // The session of the send procedure, step by step: connect, EHLO, MAIL FROM, RCPT TO, DATA,
    // QUIT. Returns the decoded message the server stored.
    Decoded Send() {
        // The probe records each completed request. The connection has 10 seconds to finish before
        // its result code is checked.
        testsupport::ClientProbe probe(c_);
        EXPECT_TRUE(probe.ConnectTo(server_.PortText(), 10000));
        EXPECT_EQ(probe.done.back().code, 0) << c_.ErrorMessage();
        for (auto op : {&TSmtpCli::Ehlo, &TSmtpCli::MailFrom, &TSmtpCli::RcptTo, &TSmtpCli::Data,
                        &TSmtpCli::Quit}) {
            // `before` is the number of completed requests so far. WaitDone waits up to 15 seconds
            // for one more, and that newest result must have code 0.
            const std::size_t before = probe.done.size();
            (c_.*op)();
            EXPECT_TRUE(probe.WaitDone(before + 1, 15000));
            EXPECT_EQ(probe.done.back().code, 0) << c_.ErrorMessage();
            // Stops at the first failing step so later requests do not run on a broken session.
            // `sent_` is advanced either way.
            if (::testing::Test::HasFailure())
                break;
        }
        ++sent_;
        // `raw_` keeps the stored bytes for the tests that check the wire form, such as header
        // lines and the transfer-encoding line.
        raw_ = server_.Message(sent_);
        const Decoded d = ParseWithPython(server_.Folder() + "/" + std::to_string(sent_) + ".eml");
        EXPECT_THAT(d.count("exit") ? d.at("exit") : std::vector<std::string>{}, ElementsAre("0"));
        // Any defect the parser reports fails the test, and the message shows the first one.
        if (d.count("defect"))
            ADD_FAILURE() << "parser found a defect: " << d.at("defect").front();
        return d;
    }

    // Returns the first decoded value, or a "<missing key>" marker. A missing field then shows up
    // in the EXPECT_EQ output instead of throwing from at().
    static std::string One(const Decoded& d, const std::string& key) {
        auto it = d.find(key);
        return it == d.end() || it->second.empty() ? std::string("<missing " + key + ">")
                                                   : it->second.front();
    }

    unsigned savedCodePage_ = 0;
    testsupport::RealSmtpServer server_;
    TSmtpCli c_;
    int sent_ = 0;
    std::string raw_;
};

// Contains a line that starts with a dot, an empty line and an equals sign. Each of these must
// survive transport and encoding unchanged.
const std::vector<std::string> kCyrillicText = {"Привет, мир!", ".Строка с точкой в начале", "",
                                                "Съешь же ещё этих мягких французских булок",
                                                "да выпей чаю. The end = конец"};
const std::string kSubject = "Проверка связи — тест отправки сообщения с длинной темой письма";

TEST_F(RealServerMessage, Utf8SubjectAndBodyAs8bit) {
    c_.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
    c_.SetHdrSubject(kSubject);
    c_.SetMailMessage(kCyrillicText);
    const Decoded d = Send();
    EXPECT_THAT(raw_, HasSubstr("\r\nContent-Transfer-Encoding: 8bit\r\n"));
    // With 8bit allowed, the long UTF-8 subject must appear in the stored message exactly as
    // given.
    EXPECT_THAT(raw_, HasSubstr("\r\nSubject: " + kSubject + "\r\n"));
    EXPECT_EQ(One(d, "subject"), kSubject);
    EXPECT_EQ(One(d, "from-name"), "Отправитель");
    EXPECT_EQ(One(d, "from-addr"), "from@example.com");
    EXPECT_EQ(One(d, "to-name"), "Получатель Тестовый");
    EXPECT_EQ(One(d, "to-addr"), "to@example.com");
    EXPECT_EQ(One(d, "body-cte"), "8bit");
    EXPECT_EQ(SplitLines(One(d, "body")), kCyrillicText);
}

TEST_F(RealServerMessage, Without8bitEverythingIsEncoded) {
    c_.SetAllow8bitChars(false);
    c_.SetFoldHeaders(true);
    c_.SetHdrSubject(kSubject);
    c_.SetMailMessage(kCyrillicText);
    const Decoded d = Send();
    // Not one byte above 0x7F on the wire, and no line over the limit.
    EXPECT_FALSE(mime::NeedsEncoding(raw_));
    EXPECT_THAT(raw_, HasSubstr("Subject: =?utf-8?Q?"));
    EXPECT_THAT(raw_, HasSubstr("\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
    // getline splits only at '\n', so each line still ends in '\r'. The 78 limit therefore allows
    // 77 visible characters.
    std::istringstream lines(raw_);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 78u) << line;
    EXPECT_EQ(One(d, "subject"), kSubject);
    EXPECT_EQ(One(d, "from-name"), "Отправитель");
    EXPECT_EQ(One(d, "to-name"), "Получатель Тестовый");
    EXPECT_EQ(One(d, "to-addr"), "to@example.com");
    EXPECT_EQ(One(d, "body-cte"), "quoted-printable");
    EXPECT_EQ(SplitLines(One(d, "body")), kCyrillicText);
}

// Every line the server stored stays within RFC 5321's limit.
void ExpectNoLineOver998(const std::string& raw) {
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
        // The '\r' left by getline is dropped so that only the text counts against 998.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_LE(line.size(), 998u) << line.substr(0, 60);
    }
}

// Drops spaces and line breaks so a text can be compared after the client has turned blanks into
// breaks.
std::string WithoutWhiteSpace(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\r' && c != '\n')
            out += c;
    return out;
}

TEST_F(RealServerMessage, LongTextLinesArriveWholeInLinesTheServerTakes) {
    std::string words;
    while (words.size() < 1500)
        words += "слово, word-" + std::to_string(words.size()) + " ";
    // 1500 bytes need at least two lines of 998, and the 3000-letter run with no break characters
    // needs at least four.
    words.resize(1500);
    std::string run;
    for (int i = 0; run.size() < 3000; ++i)
        run += static_cast<char>('a' + i % 26);
    c_.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
    c_.SetHdrSubject("Long lines");
    c_.SetMailMessage({words, run, "end"});
    const Decoded d = Send();
    ExpectNoLineOver998(raw_);
    // The run is only cut; the text line is cut at break characters, its blanks become breaks.
    const std::vector<std::string> lines = SplitLines(One(d, "body"));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "end");
    std::string joined;
    for (const std::string& l : lines)
        joined += l;
    // The last 3003 characters of the joined lines must be the run followed by "end". This shows
    // the run was only cut, with nothing added.
    EXPECT_EQ(joined.substr(joined.size() - 3 - run.size()), run + "end");
    EXPECT_EQ(WithoutWhiteSpace(joined), WithoutWhiteSpace(words + run + "end"));
}

TEST_F(RealServerMessage, HundredFiftyRecipientsWithApostrophesAllInTo) {
    // 150 names with apostrophes, joined by ", ". The resulting To header is several thousand
    // bytes long and must be split to meet the 998 limit.
    std::string to;
    for (int i = 0; i < 150; ++i)
        to += (i ? ", " : "") + std::string("D'Arcy O'Brien ") + std::to_string(i) + " <r" +
              std::to_string(i) + "@example.com>";
    c_.SetHdrTo(to);
    c_.SetHdrSubject("Many");
    c_.SetMailMessage({"text"});
    const Decoded d = Send();
    ExpectNoLineOver998(raw_);
    ASSERT_EQ(d.count("to-addr"), 1u);
    ASSERT_EQ(d.at("to-addr").size(), 150u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(d.at("to-name")[static_cast<std::size_t>(i)],
                  "D'Arcy O'Brien " + std::to_string(i));
        EXPECT_EQ(d.at("to-addr")[static_cast<std::size_t>(i)],
                  "r" + std::to_string(i) + "@example.com");
    }
}

TEST_F(RealServerMessage, LongCyrillicSubjectWithout8bitInShortWords) {
    std::string subject;
    // Every ninth character is a space: 8 letters and then a blank, which gives 22 spaces in 200
    // characters. The words stay short, but the whole subject does not.
    for (int i = 0; i < 200; ++i)
        subject += i % 9 == 8 ? " " : "Щ";
    c_.SetAllow8bitChars(false);
    c_.SetHdrSubject(subject);
    c_.SetMailMessage({"text"});
    const Decoded d = Send();
    ExpectNoLineOver998(raw_);
    EXPECT_FALSE(mime::NeedsEncoding(raw_));
    // 11 is the length of "\r\nSubject: ".
    const std::size_t start = raw_.find("\r\nSubject: ") + 11;
    std::size_t end = start;
    // Moves `end` across continuation lines, which start with a space or tab, so the span covers
    // the whole folded header.
    while ((end = raw_.find("\r\n", end)) != std::string::npos && end + 2 < raw_.size() &&
           (raw_[end + 2] == ' ' || raw_[end + 2] == '\t'))
        end += 2;
    std::istringstream words(raw_.substr(start, end - start));
    int count = 0;
    // Each encoded word must be at most 75 characters and start with the UTF-8 Q prefix. More than
    // five words shows the subject was split.
    for (std::string word; words >> word; ++count) {
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_EQ(word.rfind("=?utf-8?Q?", 0), 0u) << word;
    }
    EXPECT_GT(count, 5);
    EXPECT_EQ(One(d, "subject"), subject);
}

TEST_F(RealServerMessage, TwoAttachmentsComeBackByteForByte) {
    // The process id in the directory name keeps concurrent runs apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("smtp-message-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string binary;
    for (int i = 0; i < 20000; ++i)
        binary += static_cast<char>((i * 2654435761u) >> 13);
    // Mixes CRLF and bare LF, a line that is a lone dot, an equals sign, trailing spaces and no
    // final line break.
    const std::string text = ".leading dot\r\nequals = sign\nбез перевода строки в конце\r\n.\r\n"
                             "trailing spaces   \r\nlast line without break";
    const std::string binPath = (dir / "данные.bin").string();
    const std::string txtPath = (dir / "notes.txt").string();
    std::ofstream(binPath, std::ios::binary) << binary;
    std::ofstream(txtPath, std::ios::binary) << text;

    c_.SetDefaultEncoding(TSmtpDefaultEncoding::smtpEnc8bit);
    c_.SetHdrSubject("Вложения");
    c_.SetMailMessage({"Два файла во вложении."});
    c_.SetEmailFiles({binPath, txtPath});
    // Only attachment number 1 is switched to quoted-printable; the other keeps the encoding the
    // client chose.
    c_.OnAttachContentTypeEh = [](TCustomSmtpClient*, int n, std::string&, std::string&,
                                  TSmtpEncoding& enc) {
        if (n == 1)
            enc = TSmtpEncoding::smtpEncodeQP;
    };
    const Decoded d = Send();
    // The directory is removed before the ASSERTs below, so a failed check does not leave it
    // behind.
    std::filesystem::remove_all(dir);

    EXPECT_EQ(One(d, "subject"), "Вложения");
    EXPECT_EQ(SplitLines(One(d, "body")), std::vector<std::string>{"Два файла во вложении."});
    ASSERT_EQ(d.count("attachment-data"), 1u);
    EXPECT_THAT(d.at("attachment-name"), ElementsAre("данные.bin", "notes.txt"));
    EXPECT_THAT(d.at("attachment-type"), ElementsAre("application/octet-stream", "text/plain"));
    ASSERT_EQ(d.at("attachment-data").size(), 2u);
    // Both attachments are compared whole rather than line by line, so every byte, line break and
    // trailing space must come back exactly.
    EXPECT_EQ(d.at("attachment-data")[0], binary);
    EXPECT_EQ(d.at("attachment-data")[1], text);
}

} // namespace
