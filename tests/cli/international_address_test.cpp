// International addresses through the command-line program: exact bytes against a scripted peer
// (SMTPUTF8 on MAIL FROM, A-label domains without it, the refusal with nothing but QUIT after
// EHLO), and one table of cases over four real servers, each once offering SMTPUTF8 and once
// not: the message read back with Python's email package (SMTPUTF8 policy) and the envelope as
// the server itself recorded it.

#include "cli/run_cli.h"
#include "cli/schema_check.h"
#include "integration/decoded_message.h"
#include "support/exim_server.h"
#include "support/oauth_server.h"
#include "support/postfix_server.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using clitest::CliResult;
using clitest::LogText;
using clitest::RunCli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The A-labels of the two domains, as every IDNA implementation writes them.
constexpr const char* kPrimerALabel = "xn--e1afmkfd.xn--p1ai"; // пример.рф
constexpr const char* kPochtaALabel = "xn--80a1acny.xn--p1ai"; // почта.рф
// "пётр" with its "ё" as "е" and a combining diaeresis (NFD): NFC makes it one code point.
constexpr const char* kPetrNfd = "пе\xCC\x88тр";

const std::string kRefusedSmtpUtf8 =
    "Ошибка: Ошибка MailFrom: 500 SmtpException: The address <иван@example.test> needs the "
    "SMTPUTF8 extension (its local part is not ASCII), which the server does not offer";

std::vector<std::string> SendArgs(const std::string& port, const std::string& from,
                                  const std::string& to) {
    return {"--server", "127.0.0.1", "--port", port, "--from", from, "--to", to, "--trace"};
}

// The commands the program sent, from its trace.
std::vector<std::string> Commands(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("> "))
            out.push_back(line.substr(2));
    return out;
}

std::string HeaderLine(const std::string& data, const std::string& name) {
    for (const std::string& line : testsupport::SplitLines(data))
        if (line.starts_with(name + ": "))
            return line;
    return "no " + name + " line in:\n" + data;
}

// --- exact bytes -----------------------------------------------------------------------------

struct PeerCase {
    const char* name;
    const char* ehloLast; // the last line of the EHLO reply
    std::string from, to;
    std::string mailFrom, rcptTo; // the commands expected
    std::string fromHeader, toHeader;
};

class InternationalAddressPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(InternationalAddressPeer, EnvelopeAndHeaderCarryTheRightForm) {
    const PeerCase& c = GetParam();
    testsupport::ScriptedPeer peer(
        std::string(testsupport::kGreeting) +
        "C: EHLO brantelhost\nS: 250-peer\nS: 250-8BITMIME\nS: " + c.ehloLast +
        "\nC: " + c.mailFrom + "\nS: 250 ok\nC: " + c.rcptTo +
        "\nS: 250 ok\nC: DATA\nS: 354 go\nD:\n" + "S: 250 accepted\nC: QUIT\nS: 221 bye\nX:\n");
    const CliResult r = RunCli(SendArgs(peer.PortText(), c.from, c.to));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(peer.Finish(), IsEmpty()) << r.err;
    EXPECT_EQ(HeaderLine(peer.Data(), "From"), c.fromHeader);
    EXPECT_EQ(HeaderLine(peer.Data(), "To"), c.toHeader);
}

const PeerCase kPeerCases[] = {
    // Without SMTPUTF8 a domain goes as its A-label, in the envelope and in the header.
    {"DomainWithoutSmtpUtf8", "250 SIZE 1000000", "ivan@пример.рф", "petr@почта.рф",
     std::string("MAIL FROM:<ivan@") + kPrimerALabel + ">",
     std::string("RCPT TO:<petr@") + kPochtaALabel + ">",
     std::string("From: ivan@") + kPrimerALabel, std::string("To: petr@") + kPochtaALabel},
    // Offered but not needed: not asked for (a relay's next hop may lack it), A-labels still.
    {"DomainWithSmtpUtf8Offered", "250 SMTPUTF8", "ivan@пример.рф", "petr@почта.рф",
     std::string("MAIL FROM:<ivan@") + kPrimerALabel + ">",
     std::string("RCPT TO:<petr@") + kPochtaALabel + ">",
     std::string("From: ivan@") + kPrimerALabel, std::string("To: petr@") + kPochtaALabel},
    // A local part that needs it: SMTPUTF8 on MAIL FROM, everything in UTF-8, NFC; the display
    // name keeps its present form (raw UTF-8 for a UTF-8 message).
    {"LocalPartWithSmtpUtf8", "250 SMTPUTF8", "Иван Петров <иван@пример.рф>",
     std::string(kPetrNfd) + "@почта.рф", "MAIL FROM:<иван@пример.рф> BODY=8BITMIME SMTPUTF8",
     "RCPT TO:<пётр@почта.рф>", "From: \"Иван Петров\" <иван@пример.рф>", "To: пётр@почта.рф"},
    // A typed domain in another case or spelling goes as the one UTS #46 form.
    {"DomainIsMappedInUtf8", "250 SMTPUTF8", "иван@ПРИМЕР.РФ", "petr@example.test",
     "MAIL FROM:<иван@пример.рф> BODY=8BITMIME SMTPUTF8", "RCPT TO:<petr@example.test>",
     "From: иван@пример.рф", "To: petr@example.test"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InternationalAddressPeer, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string from, to;
    std::string line; // the log line after its time stamp
};

class InternationalAddressRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Refused after EHLO and before MAIL FROM: the peer gets QUIT and nothing of the transaction.
TEST_P(InternationalAddressRefusal, NothingButQuitFollowsEhlo) {
    const RefusalCase& c = GetParam();
    testsupport::ScriptedPeer peer(std::string(testsupport::kGreeting) +
                                   "C: EHLO brantelhost\nS: 250-peer\nS: 250 8BITMIME\n"
                                   "C: QUIT\nS: 221 bye\nX:\n");
    const CliResult r = RunCli(SendArgs(peer.PortText(), c.from, c.to));
    EXPECT_EQ(r.code, 7) << "the MAIL FROM step's code: " << r.out << r.err;
    EXPECT_EQ(LogText(r.out), c.line);
    EXPECT_THAT(peer.Finish(), IsEmpty()) << r.err;
}

const RefusalCase kRefusals[] = {
    {"SenderNeedsSmtpUtf8", "иван@example.test", "petr@example.test", kRefusedSmtpUtf8},
    {"RecipientNeedsSmtpUtf8", "ivan@example.test", "a@example.test, пётр@example.test",
     "Ошибка: Ошибка MailFrom: 500 SmtpException: The address <пётр@example.test> needs the "
     "SMTPUTF8 extension (its local part is not ASCII), which the server does not offer"},
    {"EmptyLabel", "ivan@пример..рф", "petr@example.test",
     "Ошибка: Ошибка MailFrom: 500 SmtpException: Invalid domain in the address "
     "<ivan@пример..рф>: empty label"},
    {"DisallowedCodePoint", "ivan@example.test", "petr@при☺мер.рф",
     "Ошибка: Ошибка MailFrom: 500 SmtpException: Invalid domain in the address "
     "<petr@при☺мер.рф>: string contains a disallowed character"},
};

INSTANTIATE_TEST_SUITE_P(Cases, InternationalAddressRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- real servers ----------------------------------------------------------------------------

// One real server started for one test, read back the same way whatever it is.
class MailServer {
public:
    virtual ~MailServer() = default;
    virtual std::string PortText() const = 0;
    // Files holding the messages received so far, oldest first.
    virtual std::vector<std::string> MessageFiles() = 0;
    // The server's own record of each transaction: "MAIL <address>" with " SMTPUTF8" when the
    // transaction asked for it, then "RCPT <address>" per recipient.
    virtual std::vector<std::string> Envelope() = 0;
    // Writes A-label domains back as Unicode in its record.
    virtual bool RecordsUnicodeDomains() const { return false; }
};

// The "MAIL"/"RCPT" lines of envelope.log, parameters reduced to SMTPUTF8.
std::vector<std::string> EnvelopeLog(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& line :
         testsupport::SplitLines(testsupport::FileBytes(folder + "/envelope.log"))) {
        std::istringstream words(line);
        std::string verb, address, word, utf8;
        words >> verb >> address;
        while (words >> word)
            if (word == "SMTPUTF8")
                utf8 = " SMTPUTF8";
        out.push_back(verb + " " + address + (verb == "MAIL" ? utf8 : ""));
    }
    return out;
}

std::vector<std::string> NumberedMessages(const std::string& folder) {
    std::vector<std::string> out;
    for (int n = 1; std::filesystem::exists(folder + "/" + std::to_string(n) + ".eml"); ++n)
        out.push_back(folder + "/" + std::to_string(n) + ".eml");
    return out;
}

class Aiosmtpd : public MailServer {
public:
    explicit Aiosmtpd(bool smtpUtf8)
        : server_(smtpUtf8 ? std::vector<std::string>{"--smtputf8"} : std::vector<std::string>{}) {}
    std::string PortText() const override { return server_.PortText(); }
    std::vector<std::string> MessageFiles() override { return NumberedMessages(server_.Folder()); }
    std::vector<std::string> Envelope() override { return EnvelopeLog(server_.Folder()); }

private:
    testsupport::RealSmtpServer server_;
};

class NodeServer : public MailServer {
public:
    explicit NodeServer(bool smtpUtf8) : server_(smtpUtf8) {}
    std::string PortText() const override { return server_.PortText(); }
    std::vector<std::string> MessageFiles() override { return NumberedMessages(server_.Folder()); }
    std::vector<std::string> Envelope() override { return EnvelopeLog(server_.Folder()); }
    bool RecordsUnicodeDomains() const override { return true; }

private:
    testsupport::NodeSmtpServer server_;
};

class Exim : public MailServer {
public:
    explicit Exim(bool smtpUtf8) : server_(testsupport::EximServer::Store{smtpUtf8}) {}
    std::string PortText() const override { return server_.PortText(); }
    std::vector<std::string> MessageFiles() override { return server_.StoredMessages(); }
    // "<= sender H=... P=utf8esmtp ... for rcpt rcpt" lines of the main log.
    std::vector<std::string> Envelope() override {
        std::vector<std::string> out;
        for (const std::string& line : testsupport::SplitLines(server_.MainLog())) {
            const std::size_t arrow = line.find(" <= ");
            if (arrow == std::string::npos)
                continue;
            std::istringstream words(line.substr(arrow + 4));
            std::string sender, word;
            words >> sender;
            bool utf8 = false, recipients = false;
            std::vector<std::string> rcpts;
            while (words >> word) {
                if (word.starts_with("P="))
                    utf8 = word.starts_with("P=utf8");
                else if (word == "for")
                    recipients = true;
                else if (recipients)
                    rcpts.push_back("RCPT " + word);
            }
            out.push_back("MAIL " + sender + (utf8 ? " SMTPUTF8" : ""));
            out.insert(out.end(), rcpts.begin(), rcpts.end());
        }
        return out;
    }

private:
    testsupport::EximServer server_;
};

class Postfix : public MailServer {
public:
    explicit Postfix(bool smtpUtf8) : server_(smtpUtf8) {}
    std::string PortText() const override { return server_.PortText(); }
    // The messages on hold, as postcat gives them back.
    std::vector<std::string> MessageFiles() override {
        std::vector<std::string> out;
        for (const std::string& q : server_.QueueFiles())
            out.push_back(dir_.Write(std::to_string(out.size() + 1) + ".eml",
                                     server_.Postcat("-hb", q) + "\n"));
        return out;
    }
    // The queue file's envelope records: sender, recipients, and the SMTPUTF8 flags that close
    // the message_size record.
    std::vector<std::string> Envelope() override {
        std::vector<std::string> out;
        for (const std::string& q : server_.QueueFiles()) {
            std::string sender;
            bool utf8 = false;
            std::vector<std::string> rcpts;
            for (const std::string& line : testsupport::SplitLines(server_.Postcat("-e", q))) {
                if (line.starts_with("sender: "))
                    sender = line.substr(8);
                else if (line.starts_with("recipient: "))
                    rcpts.push_back("RCPT " + line.substr(11));
                else if (line.starts_with("message_size: ")) {
                    std::istringstream fields(line.substr(14));
                    std::vector<long> v;
                    for (long n; fields >> n;)
                        v.push_back(n);
                    utf8 = v.size() >= 6 && v[5] != 0;
                }
            }
            out.push_back("MAIL " + sender + (utf8 ? " SMTPUTF8" : ""));
            out.insert(out.end(), rcpts.begin(), rcpts.end());
        }
        return out;
    }

private:
    testsupport::PostfixServer server_;
    testsupport::TempDir dir_;
};

struct ServerKind {
    const char* name;
    std::function<std::unique_ptr<MailServer>(bool smtpUtf8)> start;
    bool needsRoot; // it switches users (exim, Postfix)
};

const ServerKind kServers[] = {
    {"aiosmtpd", [](bool u) { return std::make_unique<Aiosmtpd>(u); }, false},
    {"exim", [](bool u) { return std::make_unique<Exim>(u); }, true},
    {"node", [](bool u) { return std::make_unique<NodeServer>(u); }, false},
    {"postfix", [](bool u) { return std::make_unique<Postfix>(u); }, true},
};

// What is typed, and what the envelope and header carry in a session with and without
// SMTPUTF8 (the A-label forms when it is not needed, whatever the server offers).
struct AddressCase {
    const char* name;
    std::string from, to;
    bool needsSmtpUtf8;
    std::string fromWire, toWire;       // the forms that go out when the session can carry them
    std::string fromUnicode, toUnicode; // the same with Unicode domains
};

const AddressCase kAddressCases[] = {
    {"CyrillicLocalPart", "иван@example.test", std::string(kPetrNfd) + "@example.test", true,
     "иван@example.test", "пётр@example.test", "иван@example.test", "пётр@example.test"},
    {"CyrillicDomain", "ivan@пример.рф", "petr@почта.рф", false,
     std::string("ivan@") + kPrimerALabel, std::string("petr@") + kPochtaALabel, "ivan@пример.рф",
     "petr@почта.рф"},
    {"Both", "иван@пример.рф", "пётр@почта.рф", true, "иван@пример.рф", "пётр@почта.рф",
     "иван@пример.рф", "пётр@почта.рф"},
};

struct ServerParam {
    const ServerKind* kind;
    bool smtpUtf8;
};

class InternationalAddressServers : public ::testing::TestWithParam<ServerParam> {};

// Waits a little for a server that delivers after it answered (exim's delivery process).
template <typename F>
auto Eventually(F read, std::size_t count) {
    auto got = read();
    for (int i = 0; i < 100 && got.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = read();
    }
    return got;
}

TEST_P(InternationalAddressServers, EachCaseArrivesOrIsRefusedBeforeMailFrom) {
    const ServerParam& p = GetParam();
    if (p.kind->needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << p.kind->name << " needs root";
    const std::unique_ptr<MailServer> server = p.kind->start(p.smtpUtf8);
    std::size_t delivered = 0;
    for (const AddressCase& c : kAddressCases) {
        SCOPED_TRACE(c.name);
        const CliResult r = RunCli(SendArgs(server->PortText(), c.from, c.to));
        if (c.needsSmtpUtf8 && !p.smtpUtf8) {
            EXPECT_EQ(r.code, 7) << r.out << r.err;
            EXPECT_THAT(LogText(r.out), HasSubstr("needs the SMTPUTF8 extension"));
            EXPECT_THAT(Commands(r.err), ElementsAre("EHLO brantelhost", "QUIT")) << r.err;
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ++delivered;
        const auto files = Eventually([&] { return server->MessageFiles(); }, delivered);
        ASSERT_EQ(files.size(), delivered);
        const testsupport::Decoded d = testsupport::ParseWithPython(files.back(), true);
        EXPECT_EQ(d.at("exit"), std::vector<std::string>{"0"});
        EXPECT_THAT(d.count("from-mailbox") ? d.at("from-mailbox") : std::vector<std::string>{},
                    ElementsAre(c.fromWire));
        EXPECT_THAT(d.count("to-mailbox") ? d.at("to-mailbox") : std::vector<std::string>{},
                    ElementsAre(c.toWire));
        const bool unicode = server->RecordsUnicodeDomains();
        const auto envelope = Eventually([&] { return server->Envelope(); }, delivered * 2);
        ASSERT_GE(envelope.size(), 2u);
        EXPECT_THAT(std::vector<std::string>(envelope.end() - 2, envelope.end()),
                    ElementsAre("MAIL " + (unicode ? c.fromUnicode : c.fromWire) +
                                    (c.needsSmtpUtf8 ? " SMTPUTF8" : ""),
                                "RCPT " + (unicode ? c.toUnicode : c.toWire)));
    }
    // Refused transactions left nothing behind.
    EXPECT_EQ(server->MessageFiles().size(), delivered);
    EXPECT_EQ(server->Envelope().size(), delivered * 2);
}

std::vector<ServerParam> AllServers() {
    std::vector<ServerParam> out;
    for (const ServerKind& k : kServers)
        for (bool u : {true, false})
            out.push_back({&k, u});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Real, InternationalAddressServers, ::testing::ValuesIn(AllServers()),
                         [](const auto& info) {
                             return std::string(info.param.kind->name) +
                                    (info.param.smtpUtf8 ? "_Offers" : "_DoesNotOffer");
                         });

} // namespace

// --- the settings diagnosis ----------------------------------------------------------------

namespace {

struct DiagnosisCase {
    const char* name;
    std::vector<std::string> addressOptions;
    bool serverOffers;
    std::string findingId; // the one address finding expected; empty: none
    int findingPort;       // 0: about the host
};

class InternationalAddressDiagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(InternationalAddressDiagnosis, SaysWhetherTheAddressCanBeUsed) {
    const DiagnosisCase& c = GetParam();
    testsupport::RealSmtpServer server(c.serverOffers ? std::vector<std::string>{"--smtputf8"}
                                                      : std::vector<std::string>{});
    std::vector<std::string> args = {"--diagnose", "--json",          "--server",  "127.0.0.1",
                                     "--port",     server.PortText(), "--timeout", "3"};
    args.insert(args.end(), c.addressOptions.begin(), c.addressOptions.end());
    const CliResult r = RunCli(args, {"SMTPTEST_PASSWORD=pw"});
    EXPECT_EQ(clitest::SchemaErrors(r.out), "") << r.out;
    std::vector<std::string> ids;
    for (const char* id :
         {"address_invalid", "address_a_label", "address_smtputf8", "address_needs_smtputf8"})
        if (r.out.find("\"id\": \"" + std::string(id) + "\"") != std::string::npos)
            ids.push_back(id);
    if (c.findingId.empty()) {
        EXPECT_THAT(ids, IsEmpty()) << r.out;
        return;
    }
    EXPECT_THAT(ids, ElementsAre(c.findingId)) << r.out;
    const std::string port = c.findingPort ? server.PortText() : "null";
    EXPECT_THAT(r.out, HasSubstr("\"id\": \"" + c.findingId + "\",\n      \"port\": " + port))
        << r.out;
}

const DiagnosisCase kDiagnosisCases[] = {
    {"CyrillicSenderOffered", {"--from", "иван@пример.рф"}, true, "address_smtputf8", 1},
    {"CyrillicSenderNotOffered", {"--from", "иван@пример.рф"}, false, "address_needs_smtputf8", 1},
    // A login that is an address stands in for a missing sender.
    {"CyrillicLoginNotOffered",
     {"--user", "иван@example.test"},
     false,
     "address_needs_smtputf8",
     1},
    {"CyrillicDomainOnly", {"--from", "ivan@пример.рф"}, false, "address_a_label", 0},
    {"InvalidDomain", {"--from", "ivan@пример..рф"}, true, "address_invalid", 0},
    {"AsciiSender", {"--from", "ivan@example.test"}, false, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, InternationalAddressDiagnosis, ::testing::ValuesIn(kDiagnosisCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text report shows the finding with its fix.
TEST(InternationalAddressDiagnosisText, FindingAndFix) {
    testsupport::RealSmtpServer server;
    const CliResult r = RunCli({"--diagnose", "--server", "127.0.0.1", "--port", server.PortText(),
                                "--timeout", "3", "--from", "иван@example.test"});
    EXPECT_THAT(r.out, HasSubstr("[warning] port " + server.PortText() +
                                 " does not offer SMTPUTF8, which the address "
                                 "<иван@example.test> needs (its local part is not ASCII)"))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("fix: use a port or server that offers SMTPUTF8, or an address "
                                 "whose part before @ is ASCII"));
}

} // namespace
