// Sends driven by clicks on the window against real servers started for each test: the log
// line the user sees, and the message as an independent parser reads it.

#include "app/main_window.h"
#include "app/qt_application.h"
#include "integration/decoded_message.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "support/loopback_listener.h"
#include "support/real_server.h"
#include "support/temp_files.h"
#include "support/test_certs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::RealSmtpServer;

namespace {

class WindowSend : public testing::Test {
public:
    void SetUp() override {
        form_.show();
        Reset();
    }
    void Reset() {
        Field<QCheckBox>("cbNotifySMTPUseSSL")->setChecked(false);
        Set("edNotifySMTPAddr", "127.0.0.1");
        Set("edNotifySMTPFrom", "sender@example.com");
        Set("edTo", "rcpt@example.com");
        SetAuth("smtpAuthNone");
    }
    void TearDown() override {
        platform::Application::Current().SetTerminating(false);
        ::unsetenv("SSL_CERT_FILE");
    }

    template <class W = QLineEdit>
    W* Field(const char* name) {
        return form_.findChild<W*>(name);
    }
    void Set(const char* name, const QString& text) { Field(name)->setText(text); }
    void SetAuth(const QString& name) { Field<QComboBox>("cbAuthType")->setCurrentText(name); }
    void UseServer(const RealSmtpServer& server) {
        Set("edNotifySMTPPort", QString::fromStdString(server.PortText()));
    }
    // Key presses that carry the characters (QTest's keyClicks knows only ASCII keys).
    static void Type(QWidget* w, const QString& text) {
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    void ClickSend() { QTest::mouseClick(Field<QPushButton>("Button1"), Qt::LeftButton); }

    // The log lines without their time stamps.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const QString& line : Field<QPlainTextEdit>("memLog")->toPlainText().split('\n'))
            lines.push_back(line.mid(line.indexOf(" - ") + 3).toStdString());
        return lines;
    }
    std::string LastLine() { return Lines().back(); }

    TForm4 form_;
};

TEST_F(WindowSend, SuccessLineAndTheMessageAsTyped) {
    RealSmtpServer server;
    UseServer(server);
    // Typed as a user does, Cyrillic included.
    Field("edSubj")->clear();
    Type(Field("edSubj"), "Проверка связи");
    auto* body = Field<QPlainTextEdit>("memBody");
    body->clear();
    Type(body, "Привет,");
    QTest::keyClick(body, Qt::Key_Return);
    Type(body, "мир!");
    QTest::keyClick(body, Qt::Key_Return);
    Type(body, "."); // alone on its line, as the end of the message would be
    ClickSend();

    EXPECT_THAT(Lines(), ElementsAre(HasSubstr("Программа запущена"),
                                     "Отправка на 127.0.0.1 -> rcpt@example.com выполнена"));
    testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml");
    EXPECT_THAT(d["subject"], ElementsAre("Проверка связи"));
    ASSERT_EQ(d["body"].size(), 1u);
    QString received = QString::fromStdString(d["body"][0]);
    EXPECT_EQ(received.remove('\r'), QString("Привет,\nмир!\n.\n"));
    EXPECT_THAT(d["from-addr"], ElementsAre("sender@example.com"));
    EXPECT_THAT(d["to-addr"], ElementsAre("rcpt@example.com"));
    EXPECT_THAT(d["defect"], testing::IsEmpty());
}

TEST_F(WindowSend, FailuresBecomeOneErrorLine) {
    struct Case {
        const char* what;
        std::function<void(WindowSend&, RealSmtpServer&)> arrange;
        const char* line; // the start of the line after the time stamp
    } cases[] = {
        {"port not a number",
         [](WindowSend& t, RealSmtpServer&) { t.Set("edNotifySMTPPort", "abc"); },
         "Ошибка: 'abc' is not a valid integer value"},
        {"empty port", [](WindowSend& t, RealSmtpServer&) { t.Set("edNotifySMTPPort", ""); },
         "Ошибка: '' is not a valid integer value"},
        {"no STARTTLS offered",
         [](WindowSend& t, RealSmtpServer& s) {
             t.UseServer(s);
             t.Field<QCheckBox>("cbNotifySMTPUseSSL")->setChecked(true);
         },
         "Ошибка: Ошибка StartTls: 500 STARTTLS is not available."},
        {"refused recipient",
         [](WindowSend& t, RealSmtpServer& s) {
             t.UseServer(s);
             t.Set("edTo", "refused@example.com");
         },
         "Ошибка: Ошибка RcptTo: 550 "},
        {"a server name without an ASCII form, refused before connecting",
         [](WindowSend& t, RealSmtpServer& s) {
             t.UseServer(s);
             t.Set("edNotifySMTPAddr", "");
             Type(t.Field("edNotifySMTPAddr"), QStringLiteral("смтп..рф"));
         },
         "Ошибка: Ошибка подключения: 500 SmtpException: Invalid host name \"смтп..рф\": empty "
         "label"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        RealSmtpServer server(std::vector<std::string>{"--refuse-rcpt", "refused@example.com"});
        c.arrange(*this, server);
        ClickSend();
        EXPECT_THAT(LastLine(), StartsWith(c.line));
        EXPECT_EQ(server.Message(1), "");
    }
}

// A Cyrillic mailbox goes through a server that offers SMTPUTF8 and is refused, in the window's
// own words, by one that does not, before anything of the transaction is sent.
TEST_F(WindowSend, CyrillicMailboxNeedsSmtpUtf8) {
    {
        RealSmtpServer server(std::vector<std::string>{"--smtputf8"});
        UseServer(server);
        Set("edNotifySMTPFrom", "иван@пример.рф");
        ClickSend();
        EXPECT_EQ(LastLine(), "Отправка на 127.0.0.1 -> rcpt@example.com выполнена");
        testsupport::Decoded d = testsupport::ParseWithPython(server.Folder() + "/1.eml", true);
        EXPECT_THAT(d["from-mailbox"], ElementsAre("иван@пример.рф"));
    }
    RealSmtpServer server;
    UseServer(server);
    Set("edNotifySMTPFrom", "иван@пример.рф");
    ClickSend();
    EXPECT_EQ(LastLine(), "Ошибка: Ошибка MailFrom: адрес <иван@пример.рф> с символами не из "
                          "ASCII до @ требует расширения SMTPUTF8, а сервер его не предлагает; "
                          "письмо не отправлялось");
    EXPECT_EQ(testsupport::FileBytes(server.Folder() + "/envelope.log"), "");
}

TEST_F(WindowSend, WrongPasswordFailsTheAuthenticationStep) {
    RealSmtpServer server("user", "right");
    UseServer(server);
    SetAuth("smtpAuthPlain");
    Set("edNotifySMTPLogin", "user");
    Set("edNotifySMTPPassw", "wrong");
    ClickSend();
    EXPECT_THAT(LastLine(), StartsWith("Ошибка: Ошибка AuthSync: 535 "));
    EXPECT_EQ(server.Message(1), "");

    Set("edNotifySMTPPassw", "right");
    ClickSend();
    EXPECT_EQ(LastLine(), "Отправка на 127.0.0.1 -> rcpt@example.com выполнена");
    EXPECT_NE(server.Message(1), "");
}

TEST_F(WindowSend, StartTlsVerifiesTheServerBeforeAnyCredential) {
    const auto& pki = testsupport::TestPki::Get();
    RealSmtpServer server(
        RealSmtpServer::TlsOptions{pki.good.cert, pki.good.key, false, "user", "secret"});
    UseServer(server);
    Field<QCheckBox>("cbNotifySMTPUseSSL")->setChecked(true);
    SetAuth("smtpAuthLogin");
    Set("edNotifySMTPLogin", "user");
    Set("edNotifySMTPPassw", "secret");

    // The test authority is not among the system's: the handshake fails, nothing more is sent.
    ClickSend();
    EXPECT_THAT(LastLine(), StartsWith("Ошибка: Ошибка StartTls: "));
    EXPECT_EQ(server.AuthLog(), "");
    EXPECT_EQ(server.Message(1), "");

    // Trusted (through OpenSSL's own variable for the system's authorities): the whole session.
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    ClickSend();
    EXPECT_EQ(LastLine(), "Отправка на 127.0.0.1 -> rcpt@example.com выполнена");
    EXPECT_THAT(server.AuthLog(), HasSubstr("user"));
    EXPECT_NE(server.Message(1), "");
}

TEST_F(WindowSend, SecondClickDuringASendRunsNestedAndFinishesFirst) {
    testsupport::LoopbackListener stalled; // accepts nothing, so never greets
    RealSmtpServer server;
    Set("edNotifySMTPPort", QString::number(stalled.Port()));
    Set("edTo", "outer@example.com");
    bool nestedDone = false;
    // While the first send waits for its greeting: change the fields and click again.
    QTimer::singleShot(300, &form_, [&] {
        UseServer(server);
        Set("edTo", "inner@example.com");
        ClickSend();
        nestedDone = true;
        stalled.Close(); // and now let the first one end
    });
    ClickSend();

    ASSERT_TRUE(nestedDone);
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr("Программа запущена"),
                                     "Отправка на 127.0.0.1 -> inner@example.com выполнена",
                                     StartsWith("Ошибка: Ошибка подключения: ")));
    EXPECT_THAT(testsupport::ParseWithPython(server.Folder() + "/1.eml")["to-addr"],
                ElementsAre("inner@example.com"));
}

TEST_F(WindowSend, ClosingTheWindowDuringASendEndsItAndTheProgram) {
    testsupport::LoopbackListener stalled; // accepts nothing, so never greets
    Set("edNotifySMTPPort", QString::number(stalled.Port()));
    auto& app = static_cast<TQtApplication&>(platform::Application::Current());
    app.SetMainForm(&form_);
    std::uint64_t clicked = 0, ended = 0;
    QTimer::singleShot(0, &form_, [&] {
        clicked = platform::TickCount64();
        ClickSend();
        ended = platform::TickCount64();
    });
    QTimer::singleShot(300, &form_,
                       [&] { QTest::mouseClick(Field<QPushButton>("Button2"), Qt::LeftButton); });
    QTimer watchdog; // a hang fails instead
    watchdog.callOnTimeout([] { QApplication::exit(1); });
    watchdog.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);

    EXPECT_TRUE(platform::Application::Current().Terminating());
    EXPECT_FALSE(form_.isVisible());
    EXPECT_EQ(LastLine(), "Ошибка: Ошибка подключения: 426 Timeout");
    // Ended by the close, within a pass of the wait, long before the 15 s time limit.
    EXPECT_LT(ended - clicked, 3000u);
}

} // namespace
