// The window against servers that stop answering: the send gives up at the window's time limit
// (the send procedure's 15 seconds), and the log pane says so.

#include "app/main_window.h"
#include "platform/application.h"
#include "support/loopback_listener.h"
#include "support/scripted_peer.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>

namespace {

constexpr double kWindowLimitSeconds = 15;

TEST(WindowLimit, AServerThatStopsAnsweringIsGivenUpOnAtTheTimeLimit) {
    struct Case {
        const char* what;
        const char* line;
    };
    const Case cases[] = {
        {"never greets", "Ошибка: Ошибка подключения: 426 Timeout"},
        {"silent after EHLO", "Ошибка: Ошибка Ehlo: 426 Timeout"},
    };
    TForm4 form;
    form.show();
    form.findChild<QLineEdit*>("edNotifySMTPAddr")->setText("127.0.0.1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LoopbackListener never; // accepts nothing, so never greets
        // Greets, then nothing after EHLO; its pause ends when the window gives up and closes.
        testsupport::ScriptedPeer silent("S: 220 ready\nC~ EHLO .*\nW: 30000\n");
        const bool greets = std::string(c.what) != "never greets";
        form.findChild<QLineEdit*>("edNotifySMTPPort")
            ->setText(QString::fromStdString(greets ? silent.PortText() : never.PortText()));
        const auto started = std::chrono::steady_clock::now();
        QTest::mouseClick(form.findChild<QPushButton*>("Button1"), Qt::LeftButton);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const QString last =
            form.findChild<QPlainTextEdit*>("memLog")->toPlainText().split('\n').last();
        EXPECT_EQ(last.mid(last.indexOf(" - ") + 3).toStdString(), c.line);
        EXPECT_GE(seconds, kWindowLimitSeconds);
        EXPECT_LT(seconds, kWindowLimitSeconds + 1);
    }
    platform::Application::Current().SetTerminating(false);
}

} // namespace
