// The log pane's settings entries against local servers: the report arrives in Russian, as one
// block under one time stamp, while the window keeps handling events, and holds no password;
// "Применить рекомендованные настройки" puts what worked into the fields, or leaves them as they
// were when the window cannot use it; "Найти настройки по адресу отправителя" is there and
// explains an empty sender field.

#include "app/diagnose_action.h"
#include "app/main_window.h"
#include "diagnose/options.h"
#include "mime/encodings.h"
#include "support/real_server.h"
#include "support/test_certs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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

// Opens the log pane's context menu as a right click does and returns its entries' texts; with
// `entry`, triggers that entry (as a click on it does) and closes the menu.
QStringList UseLogMenu(TForm4& form, const QString& entry = {}) {
    auto* log = form.findChild<QPlainTextEdit*>("memLog");
    emit log->customContextMenuRequested(QPoint(10, 10));
    QMenu* menu = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr;
    }));
    QStringList texts;
    if (!menu)
        return texts;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
        texts << a->text();
        if (!entry.isEmpty() && a->text() == entry)
            chosen = a;
    }
    menu->close();
    if (!entry.isEmpty()) {
        EXPECT_NE(chosen, nullptr) << texts.join('|').toStdString();
        if (chosen)
            chosen->trigger();
    }
    return texts;
}

const QString kFind = QStringLiteral("Найти настройки по адресу отправителя");
const QString kApply = QStringLiteral("Применить рекомендованные настройки");
const QString kReportEnd = QStringLiteral("командная строка: ");

TEST(WindowDiagnose, TheLogMenuOffersTheCheckTheSearchAndTheApply) {
    TForm4 form;
    form.show();
    const QStringList texts = UseLogMenu(form);
    for (const QString& entry : {kEntry, kFind, kApply})
        EXPECT_TRUE(texts.contains(entry))
            << entry.toStdString() << ": " << texts.join('|').toStdString();
    // The pane's own entries stay.
    EXPECT_GT(texts.size(), 4);
}

TEST(WindowDiagnose, TheReportArrivesInRussianUnderOneStampWithoutFreezingTheWindow) {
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
    UseLogMenu(form, kEntry);
    // The entry returns at once; the report comes from the event loop.
    EXPECT_FALSE(Log(form).contains("Рекомендуемые настройки"));
    EXPECT_FALSE(action->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log(form).contains("Рекомендуемые настройки"); },
                                (TDiagnoseAction::kTimeLimitSeconds + 5) * 1000))
        << Log(form).toStdString();
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(action->isEnabled());

    // Three stamps: the start of the program, the start of the check, the report's first line.
    const QStringList lines = Log(form).split('\n');
    const QRegularExpression stamped(QStringLiteral("^\\S+ \\S+ - ."));
    QStringList stamps;
    for (const QString& line : lines)
        if (stamped.match(line).hasMatch())
            stamps << line;
    EXPECT_EQ(stamps.size(), 3) << stamps.join('\n').toStdString();
    EXPECT_TRUE(stamps.last().contains(" - Проверка настроек сервера 127.0.0.1 (предел 10 с"))
        << stamps.last().toStdString();
    const QString all = Log(form);
    const QString port = QString::number(server.Port());
    EXPECT_TRUE(lines.contains("Порт " + port)) << all.toStdString();
    EXPECT_TRUE(lines.contains("  [ошибка] порт " + port +
                               " предлагает AUTH только открытым текстом: пароль ушёл бы без "
                               "защиты"))
        << all.toStdString();
    EXPECT_TRUE(lines.contains("  нет: ни одно сочетание не сработало")) << all.toStdString();
    // A proportional font lines up no columns: no value is pushed right with spaces.
    const QRegularExpression padded(QStringLiteral("\\S  +\\S"));
    for (const QString& line : lines)
        EXPECT_FALSE(padded.match(line).hasMatch()) << line.toStdString();
    for (const char* english : {"Port ", "Findings", "refuses", "[error]", "fix:"})
        EXPECT_FALSE(all.contains(english)) << english;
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
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Log(form).contains(QStringLiteral("Рекомендуемые настройки")); }, 5000))
        << Log(form).toStdString();
    const QString all = Log(form);
    EXPECT_TRUE(all.contains(QStringLiteral("Поиск настроек по адресу ivan@")))
        << all.toStdString();
    // The window's report is Russian, in lines without blank ones (a proportional font).
    EXPECT_TRUE(all.contains(QStringLiteral("Запросы\nСерверы-кандидаты\n  нет\nЗамечания\n"
                                            "  [ошибка] «ivan@» — не адрес электронной почты\n")))
        << all.toStdString();
    EXPECT_FALSE(all.contains("Recommended settings")) << all.toStdString();
    EXPECT_FALSE(all.contains("Secret-pw1"));
    EXPECT_TRUE(action->isEnabled());
}

// The window trusts the system's authorities: the test authority stands in for them here.
class SystemTrustsTestAuthority {
public:
    SystemTrustsTestAuthority() {
        ::setenv("SSL_CERT_FILE", testsupport::TestPki::Get().caFile.c_str(), 1);
    }
    ~SystemTrustsTestAuthority() { ::unsetenv("SSL_CERT_FILE"); }
};

struct WindowFields {
    QString host, port;
    bool ssl;
    QString auth;
    bool operator==(const WindowFields&) const = default;
};

WindowFields Fields(TForm4& form) {
    return {form.findChild<QLineEdit*>("edNotifySMTPAddr")->text(),
            form.findChild<QLineEdit*>("edNotifySMTPPort")->text(),
            form.findChild<QCheckBox*>("cbNotifySMTPUseSSL")->isChecked(),
            form.findChild<QComboBox*>("cbAuthType")->currentText()};
}

// Runs the check on `port` with ivan's login and waits for the report.
void Check(TForm4& form, std::uint16_t port) {
    Set(form, "edNotifySMTPAddr", "127.0.0.1");
    Set(form, "edNotifySMTPPort", QString::number(port));
    Set(form, "edNotifySMTPLogin", "ivan");
    Set(form, "edNotifySMTPPassw", "Secret-pw1");
    UseLogMenu(form, kEntry);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log(form).contains(kReportEnd); },
                                (TDiagnoseAction::kTimeLimitSeconds + 5) * 1000))
        << Log(form).toStdString();
}

TEST(WindowDiagnose, ApplyPutsTheRecommendedSettingsIntoTheFieldsAndTheySend) {
    const SystemTrustsTestAuthority trust;
    const auto& pki = testsupport::TestPki::Get();
    testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
        pki.good.cert, pki.good.key, false, "ivan", "Secret-pw1"});
    TForm4 form;
    form.show();
    Check(form, server.Port());
    // As a user finds it: another port typed, no SSL, the drop-down on its default.
    Set(form, "edNotifySMTPPort", "25");
    EXPECT_EQ(Fields(form), (WindowFields{"127.0.0.1", "25", false, "smtpAuthAutoSelect"}));

    UseLogMenu(form, kApply);
    EXPECT_EQ(Fields(form),
              (WindowFields{"127.0.0.1", QString::number(server.Port()), true, "smtpAuthPlain"}))
        << Log(form).toStdString();
    EXPECT_TRUE(Log(form).contains(" - Применены рекомендованные настройки: сервер 127.0.0.1, "
                                   "порт " +
                                   QString::number(server.Port()) +
                                   ", SSL включён, тип аутентификации smtpAuthPlain"))
        << Log(form).toStdString();
    // The settings work: a send with them goes through.
    form.Button1Click();
    EXPECT_TRUE(Log(form).contains(" выполнена")) << Log(form).toStdString();
    EXPECT_NE(server.Message(1), "");
}

TEST(WindowDiagnose, ApplyLeavesTheFieldsWhenOnlyTlsFromTheFirstByteWorks) {
    const SystemTrustsTestAuthority trust;
    const auto& pki = testsupport::TestPki::Get();
    testsupport::RealSmtpServer server(testsupport::RealSmtpServer::TlsOptions{
        pki.good.cert, pki.good.key, true, "ivan", "Secret-pw1"});
    TForm4 form;
    form.show();
    Check(form, server.Port());
    const QString log = Log(form);
    // The window is not told to use settings it cannot use.
    EXPECT_TRUE(log.contains("  окно: нет подходящих настроек (см. примечание)"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("флажок SSL снят")) << log.toStdString();
    EXPECT_TRUE(log.contains("--tls-on-connect")) << log.toStdString();

    const WindowFields before = Fields(form);
    UseLogMenu(form, kApply);
    EXPECT_EQ(Fields(form), before);
    EXPECT_TRUE(Log(form).contains(" - Окно не может использовать найденные настройки: окно не "
                                   "умеет TLS с первого байта (флажок SSL в нём означает "
                                   "STARTTLS)"))
        << Log(form).toStdString();
    EXPECT_TRUE(Log(form).endsWith("; поля не изменены")) << Log(form).toStdString();
}

TEST(WindowDiagnose, ApplyBeforeAnyCheckAndFindWithoutASenderSaySoInRussian) {
    TForm4 form;
    form.show();
    const WindowFields before = Fields(form);
    UseLogMenu(form, kApply);
    EXPECT_TRUE(Log(form).contains(" - Нет рекомендованных настроек: сначала проверьте настройки "
                                   "сервера или найдите их по адресу отправителя"))
        << Log(form).toStdString();
    Set(form, "edNotifySMTPFrom", "");
    UseLogMenu(form, kFind);
    EXPECT_TRUE(
        Log(form).endsWith(" - Ошибка: не указан email отправителя: по нему ищутся настройки"))
        << Log(form).toStdString();
    Set(form, "edNotifySMTPFrom", "ivan.example.org");
    UseLogMenu(form, kFind);
    EXPECT_TRUE(Log(form).endsWith(" - Ошибка: email отправителя ivan.example.org не похож на "
                                   "адрес: нужен вид имя@домен"))
        << Log(form).toStdString();
    EXPECT_EQ(Fields(form), before);
    EXPECT_TRUE(form.findChild<QAction*>("actFindSettings")->isEnabled());
}

} // namespace
