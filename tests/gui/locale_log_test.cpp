// The log pane in Russian locales whose code page is not UTF-8: the window program's own texts,
// the client's and the server's words all read right. Each locale runs in a process of its own
// (the local code page is fixed once per process): this program again, with LANG set and the
// locales built into a private folder.

#include "app/main_window.h"
#include "platform/codepage.h"
#include "support/loopback_listener.h"
#include "support/scripted_peer.h"
#include "support/temp_files.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ScriptedPeer;

namespace {

// Where the child writes the local code page it found and then the log pane's text (UTF-8).
constexpr const char* kPaneFileVariable = "ST_LOCALE_TEST_PANE";

const QString kRefusal = "Ящик не найден";

// Escapes bytes for an R: step of the scripted peer.
std::string Escaped(const std::string& bytes) {
    std::string out;
    char hex[5];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
    }
    return out;
}

// The part of the test that runs in the child, in the locale it was given.
TEST(DISABLED_LocaleChild, SendsAndWritesThePane) {
    const char* paneFile = std::getenv(kPaneFileVariable);
    ASSERT_NE(paneFile, nullptr);
    TForm4 form;
    auto field = [&](const char* name) { return form.findChild<QLineEdit*>(name); };
    field("edNotifySMTPAddr")->setText("127.0.0.1");
    field("edNotifySMTPFrom")->setText("sender@example.com");
    field("edTo")->setText("rcpt@example.com");
    field("edSubj")->setText("Проверка");
    form.findChild<QPlainTextEdit*>("memBody")->setPlainText("Привет, мир!");
    form.findChild<QComboBox*>("cbAuthType")->setCurrentText("smtpAuthNone");
    auto send = [&](const QString& port) {
        field("edNotifySMTPPort")->setText(port);
        QTest::mouseClick(form.findChild<QPushButton*>("Button1"), Qt::LeftButton);
    };

    {
        const testsupport::LoopbackListener refusing(testsupport::LoopbackListener::Kind::Refusing);
        send(QString::number(refusing.Port()));
    }
    const std::string opening =
        "C: EHLO brantelhost\nS: 250 ok\nC~ MAIL FROM:<sender@example\\.com>.*\n"
        "S: 250 ok\nC: RCPT TO:<rcpt@example.com>\n";
    // The server's words in UTF-8, then in the local code page.
    for (const std::string& refusal :
         {kRefusal.toStdString(),
          platform::WideToMultiByte(platform::LocalCodePage(), kRefusal.toStdU16String())}) {
        ScriptedPeer peer("S: 220 Сервер готов\n" + opening + "R: 550 " + Escaped(refusal) +
                          "\\r\\n\n");
        send(QString::number(peer.Port()));
        EXPECT_THAT(peer.Finish(), IsEmpty());
    }
    ScriptedPeer peer("S: 220 Сервер готов\n" + opening +
                      "S: 250 ok\nC: DATA\nS: 354 go on\nD:\nS: 250 queued\nC: QUIT\n"
                      "S: 221 bye\nX:\n");
    send(QString::number(peer.Port()));
    EXPECT_THAT(peer.Finish(), IsEmpty());
    // The body typed in the window reaches the server as UTF-8.
    EXPECT_THAT(peer.Data(), testing::HasSubstr("\r\n\r\nПривет, мир!\r\n"));

    const QString pane = form.findChild<QPlainTextEdit*>("memLog")->toPlainText();
    std::FILE* out = std::fopen(paneFile, "wb");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "%u\n%s", platform::LocalCodePage(), pane.toUtf8().constData());
    std::fclose(out);
}

class LocaleLog : public testing::Test {
protected:
    static void SetUpTestSuite() {
        locales_ = new testsupport::TempDir;
        for (const char* charset : {"UTF-8", "CP1251", "KOI8-R"}) {
            const std::string cmd = std::string("localedef -i ru_RU -f ") + charset + " " +
                                    locales_->File(std::string("ru_RU.") + charset) + " 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
    }
    static void TearDownTestSuite() {
        delete locales_;
        locales_ = nullptr;
    }

    // Runs the child part in LANG=locale; returns the lines it saw in the pane, the local code
    // page first.
    static std::vector<QString> RunChild(const std::string& locale) {
        const std::string paneFile = locales_->File("pane-" + locale);
        const std::string cmd = "env -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LC_TIME -u LANGUAGE " +
                                std::string("LOCPATH=") + locales_->File("") + " LANG=" + locale +
                                " " + kPaneFileVariable + "=" + paneFile + " " +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_also_run_disabled_tests "
                                "--gtest_filter=DISABLED_LocaleChild.* 2>&1";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string output;
        std::array<char, 4096> buf;
        for (std::size_t n; p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
            output.append(buf.data(), n);
        const int status = p ? ::pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        std::vector<QString> lines;
        for (const QString& line : QString::fromUtf8(testsupport::FileBytes(paneFile)).split('\n'))
            lines.push_back(line);
        return lines;
    }

    static testsupport::TempDir* locales_;
};

testsupport::TempDir* LocaleLog::locales_ = nullptr;

TEST_F(LocaleLog, EveryLineReadsRightWhateverTheCodePage) {
    struct Case {
        const char* locale;
        const char* codePage;
    } cases[] = {
        {"ru_RU.UTF-8", "65001"},
        {"ru_RU.CP1251", "1251"},
        {"ru_RU.KOI8-R", "20866"},
    };
    // The Russian locales' short date and long time.
    const QRegularExpression stamp(R"(^\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? - )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        std::vector<QString> lines = RunChild(c.locale);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), QString(c.codePage)) << "the locale did not take";
        std::vector<std::string> texts;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const QRegularExpressionMatch m = stamp.match(lines[i]);
            EXPECT_TRUE(m.hasMatch()) << lines[i].toStdString();
            texts.push_back(lines[i].mid(m.capturedLength()).toStdString());
        }
        EXPECT_THAT(texts, ElementsAre("Программа запущена",
                                       "Ошибка: Ошибка подключения: 500 Connect error - Connection "
                                       "refused (#10061)",
                                       "Ошибка: Ошибка RcptTo: 550 Ящик не найден",
                                       "Ошибка: Ошибка RcptTo: 550 Ящик не найден",
                                       "Отправка на 127.0.0.1 -> rcpt@example.com выполнена"));
    }
}

} // namespace
