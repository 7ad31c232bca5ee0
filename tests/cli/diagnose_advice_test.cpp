// smtptest-cli --diagnose as a user meets its advice: the report (and the discovery's) in the
// user's language (LANG, LC_MESSAGES, LANGUAGE; English otherwise, and always in --json), and a
// recommended command line that keeps the proxy the diagnosis went through, without the proxy's
// password, and works as printed.

#include "cli/run_cli.h"
#include "support/real_proxy.h"
#include "support/real_server.h"
#include "support/scripted_peer.h"

#include <clocale>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sstream>

namespace {

using clitest::CliResult;
using clitest::RunCli;
using ::testing::HasSubstr;
using ::testing::Not;

bool RussianLocaleExists() {
    locale_t l = ::newlocale(LC_ALL_MASK, "ru_RU.UTF-8", nullptr);
    if (l)
        ::freelocale(l);
    return l != nullptr;
}

struct LanguageCase {
    const char* name;
    std::vector<std::string> env;
    bool json;
    std::vector<std::string> expected; // {port} stands for the port
    std::vector<std::string> absent;
};

const std::vector<std::string> kRussian = {
    "Проверка настроек сервера 127.0.0.1 (предел 5 с, заняла ", "\nПорт {port}\n",
    // The values still line up in the 21st column: characters, not bytes, are counted.
    "\n  соединение        отказ (", "\nЗамечания\n",
    "  [внимание] порт {port} отклоняет соединения: на нём ничего не работает\n",
    "      что делать: узнайте у провайдера порт и способ защиты",
    "  [ошибка] ни одно сочетание порта, защиты и входа не сработало\n",
    "\nРекомендуемые настройки\n  нет: ни одно сочетание не сработало\n"};
const std::vector<std::string> kEnglish = {
    "Diagnosis of 127.0.0.1 (time limit 5 s, took ",
    "\nPort {port}\n",
    "\n  connection        refused (",
    "  [warning] port {port} refuses connections: nothing listens there\n",
    "  [error] no combination of port, security and login worked\n",
    "\nRecommended settings\n  none: no combination worked\n"};

const LanguageCase kLanguageCases[] = {
    {"RussianFromLang", {"LC_ALL=", "LANG=ru_RU.UTF-8"}, false, kRussian, {"Port ", "refuses"}},
    {"RussianFromLcMessages",
     {"LC_ALL=", "LANG=C.UTF-8", "LC_MESSAGES=ru_RU.UTF-8"},
     false,
     kRussian,
     {"Findings"}},
    {"EnglishInCUtf8", {"LC_ALL=", "LANG=C.UTF-8"}, false, kEnglish, {"Порт", "Замечания"}},
    // LANGUAGE picks the language where the locale is not plain C (gettext's rule)...
    {"RussianFromLanguage",
     {"LC_ALL=", "LANG=C.UTF-8", "LANGUAGE=ru"},
     false,
     kRussian,
     {"Findings"}},
    // ... and is left unheeded in the C locale, whose output is ASCII.
    {"EnglishInCDespiteLanguage", {"LC_ALL=", "LANG=C", "LANGUAGE=ru"}, false, kEnglish, {"Порт"}},
    {"JsonStaysEnglish",
     {"LC_ALL=", "LANG=ru_RU.UTF-8"},
     true,
     {"\"text\": \"port {port} refuses connections: nothing listens there\""},
     {"Порт", "отклоняет"}},
};

class DiagnoseLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(DiagnoseLanguage, TheReportFollowsTheUsersLanguage) {
    ASSERT_TRUE(RussianLocaleExists()) << "ru_RU.UTF-8 is not generated: run scripts/setup.sh";
    const LanguageCase& c = GetParam();
    const std::string port = std::to_string(testsupport::UnusedPort());
    std::vector<std::string> args = {"--diagnose", "--server",  "127.0.0.1", "--port",
                                     port,         "--timeout", "5"};
    if (c.json)
        args.push_back("--json");
    const CliResult r = RunCli(args, c.env);
    EXPECT_EQ(r.code, 11) << r.out << r.err;
    auto withPort = [&port](std::string s) {
        if (const std::size_t at = s.find("{port}"); at != std::string::npos)
            s.replace(at, 6, port);
        return s;
    };
    for (const std::string& e : c.expected)
        EXPECT_THAT(r.out, HasSubstr(withPort(e)));
    for (const std::string& a : c.absent)
        EXPECT_THAT(r.out, Not(HasSubstr(a)));
}

INSTANTIATE_TEST_SUITE_P(Locales, DiagnoseLanguage, ::testing::ValuesIn(kLanguageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The discovery's report too: its own texts in the user's language, and English in --json. An
// address that is not one is judged before any lookup: no network needed.
TEST(DiscoverLanguage, TheReportFollowsTheUsersLanguageAndJsonStaysEnglish) {
    ASSERT_TRUE(RussianLocaleExists()) << "ru_RU.UTF-8 is not generated: run scripts/setup.sh";
    const std::vector<std::string> args = {"--diagnose", "--address", "ivan@", "--timeout", "2"};
    const std::vector<std::string> russian = {"LC_ALL=", "LANG=ru_RU.UTF-8"};
    const CliResult text = RunCli(args, russian);
    EXPECT_EQ(text.code, 11) << text.out << text.err;
    for (const char* e : {"Поиск настроек по адресу ivan@ (предел 2 с, занял ",
                          "\n\nЗапросы\n\nСерверы-кандидаты\n  нет\n\nЗамечания\n",
                          "  [ошибка] «ivan@» — не адрес электронной почты\n"
                          "      что делать: укажите адрес вида имя@example.org\n",
                          "\nРекомендуемые настройки\n  нет: ни один из найденных серверов не "
                          "подошёл\n"})
        EXPECT_THAT(text.out, HasSubstr(e));
    EXPECT_THAT(text.out, Not(HasSubstr("e-mail address")));

    std::vector<std::string> json = args;
    json.push_back("--json");
    const CliResult machine = RunCli(json, russian);
    EXPECT_EQ(machine.code, 11) << machine.out << machine.err;
    EXPECT_THAT(machine.out, HasSubstr("\"text\": \"\\\"ivan@\\\" is not an e-mail address\""));
    EXPECT_THAT(machine.out, Not(HasSubstr("адрес")));
}

// The value of "command_line" in the JSON report.
std::string CommandLineOf(const std::string& json) {
    const std::string key = "\"command_line\": \"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

TEST(DiagnoseAdvice, TheRecommendedCommandLineKeepsTheProxyAndWorksAsPrinted) {
    using testsupport::RealProxy;
    ASSERT_EQ(RealProxy::Unavailable(RealProxy::Kind::DanteLogin), "");
    testsupport::RealSmtpServer server;
    RealProxy proxy(RealProxy::Kind::DanteLogin, server.Port());
    const std::string proxyUrl = "socks5://" + std::string(RealProxy::kUser) + ":" +
                                 RealProxy::kPassword + "@127.0.0.1:" + proxy.PortText();
    const CliResult r = RunCli({"--diagnose", "--json", "--server", "127.0.0.1", "--port",
                                server.PortText(), "--timeout", "5", "-x", proxyUrl});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string line = CommandLineOf(r.out);
    EXPECT_EQ(line, "SMTPTEST_PROXY_PASSWORD=... smtptest-cli --server 127.0.0.1 --port " +
                        server.PortText() + " --proxy socks5://127.0.0.1:" + proxy.PortText() +
                        " --proxy-user " + RealProxy::kUser +
                        " --from YOU@EXAMPLE.COM --to SOMEONE@EXAMPLE.COM");
    EXPECT_THAT(r.out, Not(HasSubstr(RealProxy::kPassword)));
    EXPECT_THAT(r.err, Not(HasSubstr(RealProxy::kPassword)));

    // As printed, with the proxy's password in the variable it names: the message goes through
    // the proxy.
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;)
        if (w.find('=') == std::string::npos && w != "smtptest-cli")
            args.push_back(w);
    const CliResult sent =
        RunCli(args, {std::string("SMTPTEST_PROXY_PASSWORD=") + RealProxy::kPassword});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_NE(server.Message(1), "");
    EXPECT_THAT(proxy.Log(), HasSubstr(server.PortText()));
}

} // namespace
