// The wait cursor over the window while a send runs, and the usual one again after it: for a
// send that succeeds, one that fails, a second send started during the first, and a window
// closed during a send.

#include "app/main_window.h"
#include "app/qt_application.h"
#include "platform/application.h"
#include "support/scripted_peer.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testsupport::ScriptedPeer;

namespace {

// The peer answers after a pause, so the send is seen while it waits.
const std::string kGreetLate = "W: 600\nS: 220 ok\n";
// Everything the peer does after its greeting for a send that succeeds: each command matched and
// answered in turn, the message data taken, then QUIT. The tests expect Finish() to come back
// empty once the send has run through it.
const std::string kWholeSession = "C: EHLO brantelhost\nS: 250 ok\nC~ MAIL FROM:.*\nS: 250 ok\n"
                                  "C~ RCPT TO:.*\nS: 250 ok\nC: DATA\nS: 354 go on\nD:\n"
                                  "S: 250 queued\nC: QUIT\nS: 221 bye\nX:\n";

// The cursor Qt puts over the application's windows: the override cursor when one is set.
std::string CursorNow() {
    // When no override cursor is set, Qt shows the widget's own cursor, which these tests count as
    // "usual".
    const QCursor* cursor = QGuiApplication::overrideCursor();
    if (!cursor)
        return "usual";
    // Any override shape other than the wait cursor is reported as "other", so a wrong shape fails
    // the expectation instead of passing as "wait".
    return cursor->shape() == Qt::WaitCursor ? "wait" : "other";
}

// The seen_ field gathers labelled cursor readings in the order they happen. A reading scheduled
// with LookAt can land while ClickSend is still inside its send only if the send keeps the event
// loop running while it waits; every "during" expectation relies on that.
class WaitCursor : public testing::Test {
protected:
    // Host, recipient and authentication are fixed once, so each ClickSend changes only the port
    // to aim at a given peer.
    void SetUp() override {
        form_.show();
        Field("edNotifySMTPAddr")->setText("127.0.0.1");
        Field("edTo")->setText("rcpt@example.com");
        form_.findChild<QComboBox*>("cbAuthType")->setCurrentText("smtpAuthNone");
    }
    // The close test leaves the application marked as terminating; clearing the flag keeps later
    // tests' sends from being cut short.
    void TearDown() override { platform::Application::Current().SetTerminating(false); }

    QLineEdit* Field(const char* name) { return form_.findChild<QLineEdit*>(name); }
    // The port is set at each click, so a click made during another send can point at a different
    // peer.
    void ClickSend(const ScriptedPeer& peer) {
        Field("edNotifySMTPPort")->setText(QString::fromStdString(peer.PortText()));
        QTest::mouseClick(form_.findChild<QPushButton*>("Button1"), Qt::LeftButton);
    }
    // Notes the cursor `ms` after now, while whatever runs then waits.
    void LookAt(int ms, const char* when) {
        // The parentheses matter: ": " + CursorNow() yields a std::string first, so the C string
        // `when` can be prepended, giving for example "during: wait".
        QTimer::singleShot(ms, &form_,
                           [this, when] { seen_.push_back(when + (": " + CursorNow())); });
    }
    // Everything after the first " - " is kept, which drops the time stamp. With no " - " in the
    // line, indexOf gives -1 and mid(2) drops only the first two characters.
    std::string LastLine() {
        const QString line =
            form_.findChild<QPlainTextEdit*>("memLog")->toPlainText().split('\n').last();
        return line.mid(line.indexOf(" - ") + 3).toStdString();
    }

    TForm4 form_;
    std::vector<std::string> seen_;
};

// Each peer greets after 600 ms, so the reading at 200 ms falls while the send is still waiting,
// whichever way the send then ends.
TEST_F(WaitCursor, WaitWhileASendRunsUsualAfterItEndsEitherWay) {
    struct Case {
        const char* what;
        std::string script;
        const char* line;
    } cases[] = {
        {"accepted", kGreetLate + kWholeSession, "Отправка на 127.0.0.1 -> rcpt@example.com"},
        {"refused", kGreetLate + "C: EHLO brantelhost\nS: 554 go away\n",
         "Ошибка: Ошибка Ehlo: 554 go away"},
        {"dropped", kGreetLate + "C: EHLO brantelhost\nX:\n", "Ошибка: Ошибка Ehlo: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_.clear();
        ScriptedPeer peer(c.script);
        LookAt(200, "during");
        ClickSend(peer);
        // ClickSend returns only once the send has ended, so this reading is taken after it.
        seen_.push_back("after: " + CursorNow());
        EXPECT_THAT(seen_, ElementsAre("during: wait", "after: usual"));
        EXPECT_THAT(LastLine(), StartsWith(c.line));
        EXPECT_THAT(peer.Finish(), IsEmpty());
    }
}

// The outer peer greets after 1500 ms. The inner click comes at 200 ms, and the inner reading
// about 200 ms after that, before the inner greeting at 600 ms. When the inner send returns, the
// outer send is still waiting, and "outer again: wait" shows the cursor stays.
TEST_F(WaitCursor, ASecondSendDuringTheFirstKeepsItUntilBothEnded) {
    ScriptedPeer outer("W: 1500\nS: 220 ok\n" + kWholeSession);
    ScriptedPeer inner(kGreetLate + kWholeSession);
    bool innerDone = false;
    QTimer::singleShot(200, &form_, [&] {
        seen_.push_back("outer: " + CursorNow());
        LookAt(200, "inner");
        ClickSend(inner);
        innerDone = true;
        seen_.push_back("outer again: " + CursorNow());
    });
    ClickSend(outer);
    seen_.push_back("after both: " + CursorNow());
    ASSERT_TRUE(innerDone);
    EXPECT_THAT(
        seen_, ElementsAre("outer: wait", "inner: wait", "outer again: wait", "after both: usual"));
    EXPECT_THAT(outer.Finish(), IsEmpty());
    EXPECT_THAT(inner.Finish(), IsEmpty());
}

// The form becomes the main form so that closing it is expected to end QApplication::exec with 0.
// The 10 s watchdog exits with 1 instead, so a hang fails the test rather than blocking it.
TEST_F(WaitCursor, ClosingTheWindowDuringASendBringsTheUsualCursorBack) {
    ScriptedPeer silent("W: 5000\n");
    auto& app = static_cast<TQtApplication&>(platform::Application::Current());
    app.SetMainForm(&form_);
    // The click waits for a zero-delay timer because the close can end the loop only once exec is
    // running.
    QTimer::singleShot(0, &form_, [&] {
        ClickSend(silent);
        seen_.push_back("after: " + CursorNow());
    });
    LookAt(200, "during");
    QTimer::singleShot(300, &form_, [&] {
        QTest::mouseClick(form_.findChild<QPushButton*>("Button2"), Qt::LeftButton);
    });
    QTimer watchdog; // a hang fails instead
    watchdog.callOnTimeout([] { QApplication::exit(1); });
    watchdog.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_THAT(seen_, ElementsAre("during: wait", "after: usual"));
    EXPECT_EQ(LastLine(), "Ошибка: Ошибка подключения: 426 Timeout");
    EXPECT_EQ(CursorNow(), "usual");
}

} // namespace
