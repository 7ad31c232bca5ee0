// The log pane's "Проверить настройки сервера" entry against a local server: the report arrives
// as time-stamped log lines while the window keeps handling events, and holds no password.

#include "app/diagnose_action.h"
#include "app/main_window.h"
#include "diagnose/options.h"
#include "mime/encodings.h"
#include "support/real_server.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

const QString kEntry = QStringLiteral("Проверить настройки сервера");

QString Log(const TForm4& form) {
    return form.findChild<QPlainTextEdit*>("memLog")->toPlainText();
}

void Set(TForm4& form, const char* name, const QString& text) {
    form.findChild<QLineEdit*>(name)->setText(text);
}

TEST(WindowDiagnose, TheLogMenuOffersTheCheck) {
    TForm4 form;
    form.show();
    auto* log = form.findChild<QPlainTextEdit*>("memLog");
    emit log->customContextMenuRequested(QPoint(10, 10));
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }));
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << a->text();
    EXPECT_TRUE(texts.contains(kEntry)) << texts.join('|').toStdString();
    // The pane's own entries stay.
    EXPECT_GT(texts.size(), 2);
    menu->close();
}

TEST(WindowDiagnose, TheReportArrivesAsTimeStampedLinesWithoutFreezingTheWindow) {
    testsupport::RealSmtpServer server("ivan", "Secret-pw1");
    TForm4 form;
    form.show();
    Set(form, "edNotifySMTPAddr", "127.0.0.1");
    Set(form, "edNotifySMTPPort", QString::number(server.Port()));
    Set(form, "edNotifySMTPLogin", "ivan");
    Set(form, "edNotifySMTPPassw", "Secret-pw1");
    auto* action = form.findChild<QAction*>("actDiagnose");
    ASSERT_NE(action, nullptr);

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    action->trigger();
    // The entry returns at once; the report comes from the event loop.
    EXPECT_FALSE(Log(form).contains("Recommended settings"));
    EXPECT_FALSE(action->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log(form).contains("Recommended settings"); },
                                (TDiagnoseAction::kTimeLimitSeconds + 5) * 1000))
        << Log(form).toStdString();
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(action->isEnabled());

    const QStringList lines = Log(form).split('\n');
    const QRegularExpression stamped(QStringLiteral("^\\S+ \\S+ - ."));
    for (const QString& line : lines)
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
    const QString all = Log(form);
    EXPECT_TRUE(all.contains(" - Проверка настроек сервера 127.0.0.1..."));
    EXPECT_TRUE(all.contains(" - Port " + QString::number(server.Port())));
    EXPECT_TRUE(all.contains(" -   [error] port " + QString::number(server.Port()) +
                             " offers AUTH in clear text only"))
        << all.toStdString();
    EXPECT_TRUE(all.contains(" -   none: no combination worked")) << all.toStdString();
    for (const std::string& secret : {std::string("Secret-pw1"), mime::Base64Encode("Secret-pw1"),
                                      mime::Base64Encode(std::string("\0ivan\0Secret-pw1", 16))})
        EXPECT_FALSE(all.contains(QString::fromStdString(secret))) << secret;
    // No credentials went out in clear text.
    EXPECT_EQ(server.AuthLog(), "");
}

// Another window action (finding the settings from the sender address) sets Options::address on
// the same entry point: that alone turns the run into a discovery, whose report reaches the log.
// An address that is none needs no network and must say so, not look up a host.
TEST(WindowDiagnose, AnAddressOnTheEntryPointRunsTheDiscovery) {
    TForm4 form;
    form.show();
    auto* action = form.findChild<TDiagnoseAction*>("actDiagnose");
    ASSERT_NE(action, nullptr);
    diagnose::Options o;
    o.address = "ivan@";
    o.login = "ivan";
    o.password = "Secret-pw1";
    action->Start(o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log(form).contains("Recommended settings"); }, 5000))
        << Log(form).toStdString();
    const QString all = Log(form);
    EXPECT_TRUE(all.contains(QStringLiteral("Поиск настроек для адреса ivan@")))
        << all.toStdString();
    EXPECT_TRUE(all.contains("\"ivan@\" is not an e-mail address")) << all.toStdString();
    EXPECT_FALSE(all.contains("Secret-pw1"));
    EXPECT_TRUE(action->isEnabled());
}

} // namespace
