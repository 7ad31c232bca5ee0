// The window as the user meets it: controls, texts, tab order, fonts, the log pane and its time
// stamps.

#include "app/main_window.h"
#include "platform/systime.h"
#include "support/temp_files.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>

namespace {

// Returns the log pane's whole text, time stamps included.
QString LogText(const TForm4& form) {
    return form.findChild<QPlainTextEdit*>("memLog")->toPlainText();
}

// One expected control. A null property skips the text check; memLog is the only such row.
struct Control {
    const char* name;
    const char* kind;   // Qt class
    const char* parent; // object name of the parent
    QRect geometry;
    const char* property; // the property that holds the initial text
    const char* text;
};

// Geometries are relative to the parent. An empty parent is compared against the parent widget's
// object name, so those rows expect a parent with no object name.
const Control kControls[] = {
    {"GroupBox21",
     "QGroupBox",
     "",
     {8, 8, 402, 130},
     "title",
     "Для отправки писем-оповещений использовать SMTP-сервер:"},
    {"edNotifySMTPAddr", "QLineEdit", "GroupBox21", {95, 19, 162, 24}, "text", "smtp.example.com"},
    {"edNotifySMTPLogin", "QLineEdit", "GroupBox21", {54, 45, 115, 24}, "text", ""},
    {"edNotifySMTPPassw", "QLineEdit", "GroupBox21", {238, 45, 115, 24}, "text", ""},
    {"edNotifySMTPPort", "QLineEdit", "GroupBox21", {297, 19, 40, 24}, "text", "25"},
    {"edNotifySMTPFrom",
     "QLineEdit",
     "GroupBox21",
     {134, 71, 238, 24},
     "text",
     "sender@example.com"},
    {"cbNotifySMTPUseSSL", "QCheckBox", "GroupBox21", {346, 21, 48, 17}, "text", "SSL"},
    {"cbAuthType",
     "QComboBox",
     "GroupBox21",
     {141, 101, 253, 24},
     "currentText",
     "smtpAuthAutoSelect"},
    {"edSubj", "QLineEdit", "", {503, 50, 219, 24}, "text", "Test"},
    {"memBody", "QPlainTextEdit", "", {416, 99, 306, 63}, "plainText", "Hello,\nworld!"},
    {"Button1", "QPushButton", "", {16, 141, 153, 25}, "text", "Отправить"},
    {"memLog", "QPlainTextEdit", "", {8, 192, 714, 217}, nullptr, nullptr},
    {"Button2", "QPushButton", "", {227, 141, 153, 25}, "text", "Выход"},
    {"edTo", "QLineEdit", "", {528, 6, 194, 24}, "text", "recipient@example.com"},
    {"Label4", "QLabel", "", {417, 9, 108, 16}, "text", "Email получателя:"},
    {"Label1", "QLabel", "", {416, 55, 81, 16}, "text", "Тема письма:"},
    {"Label2", "QLabel", "", {416, 80, 126, 16}, "text", "Содержимое письма:"},
    {"Label3", "QLabel", "", {235, 172, 148, 16}, "text", "Журнал отправки писем:"},
    {"Label132", "QLabel", "GroupBox21", {8, 22, 84, 16}, "text", "SMTP-сервер:"},
    {"Label136", "QLabel", "GroupBox21", {260, 22, 33, 16}, "text", "Порт:"},
    {"Label134", "QLabel", "GroupBox21", {8, 50, 40, 16}, "text", "Логин:"},
    {"Label135", "QLabel", "GroupBox21", {184, 50, 48, 16}, "text", "Пароль:"},
    {"Label137", "QLabel", "GroupBox21", {8, 74, 115, 16}, "text", "Email отправителя:"},
    {"Label5", "QLabel", "GroupBox21", {7, 107, 128, 16}, "text", "Тип аутентификации:"},
};

// Each listed control is checked for class, parent, rectangle, initial text and whether it can
// take the focus.
TEST(Window, EveryControlHasItsKindPlaceAndText) {
    TForm4 form;
    EXPECT_EQ(form.windowTitle(), QString("Тест отправки письма"));
    EXPECT_EQ(form.geometry(), QRect(0, 0, 730, 417));
    for (const Control& c : kControls) {
        SCOPED_TRACE(c.name);
        auto* w = form.findChild<QWidget*>(c.name);
        // A missing name stops the test here, before w is dereferenced.
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), QString(c.parent));
        EXPECT_EQ(w->geometry(), c.geometry);
        if (c.property) {
            EXPECT_EQ(w->property(c.property).toString(), QString(c.text));
        }
        // Only the fields take the focus; labels and the group are passed over.
        EXPECT_EQ(w->focusPolicy() == Qt::NoFocus,
                  !std::strcmp(c.kind, "QLabel") || !std::strcmp(c.kind, "QGroupBox"));
    }
}

TEST(Window, FieldsBehaveAsTheirKindsSay) {
    TForm4 form;
    auto* combo = form.findChild<QComboBox*>("cbAuthType");
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    EXPECT_EQ(items,
              QStringList({"smtpAuthNone", "smtpAuthPlain", "smtpAuthLogin", "smtpAuthCramMD5",
                           "smtpAuthCramSha1", "smtpAuthNtlm", "smtpAuthAutoSelect"}));
    // Index 6 is the last of the seven items, "smtpAuthAutoSelect", matching the currentText row
    // in kControls.
    EXPECT_EQ(combo->currentIndex(), 6);
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(combo->view()->sizeHintForRow(0), 16);

    auto* password = form.findChild<QLineEdit*>("edNotifySMTPPassw");
    QTest::keyClicks(password, "secret");
    EXPECT_EQ(password->text(), QString("secret"));
    // Six typed characters show as six masking characters while text() keeps them as typed.
    EXPECT_EQ(password->displayText(), QString("******"));

    auto* ssl = form.findChild<QCheckBox*>("cbNotifySMTPUseSSL");
    EXPECT_FALSE(ssl->isChecked());
    // The tooltip keeps a literal CR LF inside the text.
    EXPECT_EQ(ssl->toolTip(), QString("ВКЛЮЧАЕТ ИЛИ ОТКЛЮЧАЕТ РЕЖИМ ИСПОЛЬЗОВАНИЯ \r\n"
                                      "ЗАЩИЩЕННОГО СОЕДИНЕНИЯ SSL."));

    // Only the log pane has a scroll bar (wrap_test.cpp shows both fields wrapping long lines).
    auto* log = form.findChild<QPlainTextEdit*>("memLog");
    // The log pane keeps its vertical bar even when empty and stays editable; the body has no bars
    // at all.
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(log->isReadOnly());
    auto* body = form.findChild<QPlainTextEdit*>("memBody");
    EXPECT_EQ(body->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    for (auto* memo : {log, body})
        EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

// Thirteen controls in kControls are neither labels nor groups, so thirteen Tabs pass through each
// one once and come back to the first. That gives fourteen names, with the first and last the
// same.
TEST(Window, TabVisitsTheFieldsInOrderAndWrapsAround) {
    TForm4 form;
    form.show();
    // Until the window is active, QApplication::focusWidget() can be null and the loop would
    // dereference it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.findChild<QWidget*>("edNotifySMTPAddr")->setFocus();
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 13; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, QStringList({"edNotifySMTPAddr", "edNotifySMTPLogin", "edNotifySMTPPassw",
                                    "edNotifySMTPPort", "edNotifySMTPFrom", "cbNotifySMTPUseSSL",
                                    "cbAuthType", "edSubj", "memBody", "Button1", "memLog",
                                    "Button2", "edTo", "edNotifySMTPAddr"}));
    // The multi-line fields let Tab move on instead of typing it.
    EXPECT_EQ(form.findChild<QPlainTextEdit*>("memBody")->toPlainText(), QString("Hello,\nworld!"));
}

// The pane keeps 8 px on the left, right and bottom and its top at 192. At 900x600, for example,
// it is 884x400. The last size restores the design size, giving 714x217, as in kControls.
TEST(Window, LogPaneFollowsAllFourEdges) {
    TForm4 form;
    form.show();
    auto* log = form.findChild<QPlainTextEdit*>("memLog");
    for (QSize size : {QSize(900, 600), QSize(500, 300), QSize(730, 417)}) {
        form.resize(size);
        // Processing events lets the resize reach the pane's geometry before it is read.
        QApplication::processEvents();
        EXPECT_EQ(log->geometry(), QRect(8, 192, size.width() - 16, size.height() - 200));
    }
}

// Both the Closed signal and the hidden window are checked after one click on Button2.
TEST(Window, ExitButtonClosesTheWindow) {
    TForm4 form;
    form.show();
    bool closed = false;
    QObject::connect(&form, &TForm4::Closed, [&] { closed = true; });
    QTest::mouseClick(form.findChild<QPushButton*>("Button2"), Qt::LeftButton);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(form.isVisible());
}

// Time stamps in the formats the C library's locale data gives, with the clock fixed through
// the platform hook and the locales built into a private folder.
class LogTimeStamp : public testing::Test {
protected:
    // With TZ set to UTC, the times built with timegm are shown as the same hour, minute and
    // second that SetClock was given.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Compiles the two locales into a temporary folder and points LOCPATH there so setlocale can
    // find them. Only the first test calls this; the second uses C.UTF-8, which needs no build.
    static void BuildLocales() {
        folder_ = new testsupport::TempDir;
        for (const char* locale : {"ru_RU", "en_US"}) {
            const std::string cmd = std::string("localedef -i ") + locale + " -f UTF-8 " +
                                    folder_->File(std::string(locale) + ".UTF-8") + " 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        ::setenv("LOCPATH", folder_->File("").c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("LOCPATH");
        // Deleting is harmless when BuildLocales never ran and folder_ is still null.
        delete folder_;
    }
    // Each test's clock override is removed, and LC_TIME returns to what the environment selects.
    void TearDown() override {
        platform::SetSystemTimeForTesting(std::nullopt);
        std::setlocale(LC_TIME, "");
    }

    // The clock counts 100 ns units from its own epoch, so each second is 10,000,000 units and the
    // added 5,000,000 is half a second.
    static void SetClock(int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 11;
        t.tm_mday = 16;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        const auto secs = static_cast<std::uint64_t>(::timegm(&t));
        // Half a second past: only the whole second counts for the midnight rule.
        platform::SetSystemTimeForTesting(platform::kFileTimeUnixEpoch + secs * 10000000ULL +
                                          5000000ULL);
    }

    // Created by BuildLocales and shared by the suite's tests until TearDownTestSuite.
    static testsupport::TempDir* folder_;
};

testsupport::TempDir* LogTimeStamp::folder_ = nullptr;

// At exactly 00:00:00 only the date is written. At 14:05:09, en_US shows 02:05:09 PM and ru_RU
// keeps the 24-hour time.
TEST_F(LogTimeStamp, LocaleShortDateAndLongTimeAndDateAloneAtMidnight) {
    struct Case {
        const char* locale;
        int hour, minute, second;
        const char* line;
    } cases[] = {
        {"ru_RU.UTF-8", 14, 5, 9, "16.12.2026 14:05:09 - текст"},
        {"ru_RU.UTF-8", 0, 0, 0, "16.12.2026 - текст"},
        {"en_US.UTF-8", 14, 5, 9, "12/16/2026 02:05:09 PM - текст"},
        {"en_US.UTF-8", 0, 0, 0, "12/16/2026 - текст"},
    };
    BuildLocales();
    TForm4 form;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.line);
        // A null result means the locale was not found under LOCPATH.
        ASSERT_NE(std::setlocale(LC_TIME, c.locale), nullptr);
        SetClock(c.hour, c.minute, c.second);
        form.AddLogLine("текст");
        EXPECT_EQ(LogText(form).split('\n').last(), QString(c.line));
    }
}

TEST_F(LogTimeStamp, StartUpLeavesOneLineAndNoDesignText) {
    // C.UTF-8 gives a two-digit year and a 24-hour time.
    ASSERT_NE(std::setlocale(LC_TIME, "C.UTF-8"), nullptr);
    SetClock(14, 5, 9);
    TForm4 form;
    // The whole pane must equal this one start-up line, so no text set at design time may remain
    // before it.
    EXPECT_EQ(LogText(form), QString("12/16/26 14:05:09 - Программа запущена"));
}

} // namespace
