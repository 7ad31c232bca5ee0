#include "app/main_window.h"

#include "app/diagnose_action.h"
#include "app/local_text.h"
#include "app/log_line.h"
#include "app/send_mail.h"
#include "platform/int_text.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <map>

namespace {

// The log pane keeps these distances to the window's right and bottom edges.
constexpr int kLogRightMargin = 730 - (8 + 714);
constexpr int kLogBottomMargin = 417 - (192 + 217);

// Debian's fonts-wine carries a Tahoma outside fontconfig's folders. (Asking whether the family
// exists does not help: fontconfig answers yes through its aliases to another face.)
QFont WindowFont() {
    static const bool loaded = [] {
        for (const char* file : {"tahoma.ttf", "tahomabd.ttf"})
            QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/") +
                                              QLatin1String(file));
        return true;
    }();
    (void)loaded;
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif); // where no Tahoma exists
    font.setPixelSize(13);
    return font;
}

// Drop-down items of a fixed height.
class FixedHeightDelegate : public QStyledItemDelegate {
public:
    FixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

private:
    int height_;
};

// The wait cursor over the window for as long as a send runs; a nested send stacks its own.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

template <class W>
W* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

QLineEdit* Edit(QWidget* parent, const char* name, int left, int top, int width, int height,
                const QString& text) {
    auto* edit = Place<QLineEdit>(parent, name, left, top, width, height);
    edit->setText(text);
    return edit;
}

QPlainTextEdit* Memo(QWidget* parent, const char* name, int left, int top, int width, int height,
                     const QString& text) {
    auto* memo = Place<QPlainTextEdit>(parent, name, left, top, width, height);
    memo->setPlainText(text);
    memo->setTabChangesFocus(true); // Tab moves on, as in the other fields
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // long lines wrap
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return memo;
}

// The commonest length of a horizontal run of ink in a text drawn in `font` at the scale `dpr`:
// the width of its stems in device pixels.
int StemWidth(const QFont& font, qreal dpr) {
    const QString sample = QStringLiteral("lllНН");
    const QSize size(font.pixelSize() * 6, font.pixelSize() * 2);
    QImage image(size * dpr, QImage::Format_RGB32);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, sample);
    painter.end();
    std::map<int, int> runs;
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        for (int x = 0; x <= image.width(); ++x) {
            if (x < image.width() && qGray(image.pixel(x, y)) < 128) {
                ++run;
            } else if (run > 0) {
                ++runs[run];
                run = 0;
            }
        }
    }
    int stem = 0, most = 0;
    for (auto [length, count] : runs) {
        if (count > most) {
            most = count;
            stem = length;
        }
    }
    return stem;
}

// Draws the buttons' bold captions bold at every display scale. That Tahoma's bold file has
// regular-weight outlines under bold widths: its bold strokes are only in its bitmaps for small
// sizes (up to 16 px), which FreeType uses for text drawn unsmoothed. Scaled up (QT_SCALE_FACTOR
// 2 draws 26 px) no bitmap is left, and the thin outlines on the wide advances came out as thin
// text with gaps in it. Where the bold face draws no thicker than the regular one, the caption's
// outlines are drawn with a pen that gives them the bitmaps' stem width.
class BoldCaptionStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& pal,
                      bool enabled, const QString& text,
                      QPalette::ColorRole textRole) const override {
        const QFont font = painter->font();
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        if (!font.bold() || font.pixelSize() <= 0 || text.isEmpty() ||
            text.contains(QLatin1Char('&')) || BoldDrawsBold(font, dpr)) {
            QProxyStyle::drawItemText(painter, rect, flags, pal, enabled, text, textRole);
            return;
        }
        const QFontMetricsF metrics(font);
        const QRectF box = metrics.boundingRect(QRectF(rect), flags, text);
        QPainterPath path;
        path.addText(QPointF(box.left(), box.top() + metrics.ascent()), font, text);
        const QColor color =
            textRole == QPalette::NoRole ? painter->pen().color() : pal.color(textRole);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // The bitmaps' bold stems are 2 px at 13 px, the outlines' about 1.3 px.
        painter->setPen(
            QPen(color, font.pixelSize() * 0.055, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(color);
        painter->drawPath(path);
        painter->restore();
    }

private:
    // Whether the bold face shows bold by itself at this size and scale (measured once each).
    static bool BoldDrawsBold(const QFont& bold, qreal dpr) {
        static std::map<std::pair<int, int>, bool> known;
        const std::pair<int, int> key(bold.pixelSize(), qRound(dpr * 100));
        auto it = known.find(key);
        if (it == known.end()) {
            QFont regular = bold;
            regular.setBold(false);
            it = known.emplace(key, StemWidth(bold, dpr) > StemWidth(regular, dpr)).first;
        }
        return it->second;
    }
};

QPushButton* Button(QWidget* parent, const char* name, int left, int top, int width, int height,
                    const QString& caption) {
    auto* button = Place<QPushButton>(parent, name, left, top, width, height);
    button->setText(caption);
    QFont bold = button->font();
    bold.setBold(true);
    // The bold strokes of the small sizes are in the bold file's bitmaps, used for text drawn
    // unsmoothed; BoldCaptionStyle covers the sizes without them.
    bold.setStyleStrategy(QFont::NoAntialias);
    button->setFont(bold);
    // One for the process: a widget must not outlive the style it is drawn with.
    static auto* const style = new BoldCaptionStyle;
    button->setStyle(style);
    return button;
}

void Label(QWidget* parent, const char* name, int left, int top, int width, int height,
           const QString& caption) {
    Place<QLabel>(parent, name, left, top, width, height)->setText(caption);
}

} // namespace

TForm4::TForm4(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Тест отправки письма"));
    setFont(WindowFont());
    setGeometry(0, 0, 730, 417);

    GroupBox21 = Place<QGroupBox>(this, "GroupBox21", 8, 8, 402, 130);
    GroupBox21->setTitle(QStringLiteral("Для отправки писем-оповещений использовать SMTP-сервер:"));
    QWidget* group = GroupBox21;
    edNotifySMTPAddr = Edit(group, "edNotifySMTPAddr", 95, 19, 162, 24, "smtp.example.com");
    edNotifySMTPLogin = Edit(group, "edNotifySMTPLogin", 54, 45, 115, 24, {});
    edNotifySMTPPassw = Edit(group, "edNotifySMTPPassw", 238, 45, 115, 24, {});
    edNotifySMTPPassw->setEchoMode(QLineEdit::Password);
    edNotifySMTPPassw->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // '*'
    edNotifySMTPPort = Edit(group, "edNotifySMTPPort", 297, 19, 40, 24, "25");
    edNotifySMTPFrom = Edit(group, "edNotifySMTPFrom", 134, 71, 238, 24, "sender@example.com");
    cbNotifySMTPUseSSL = Place<QCheckBox>(group, "cbNotifySMTPUseSSL", 346, 21, 48, 17);
    cbNotifySMTPUseSSL->setText(QStringLiteral("SSL"));
    cbNotifySMTPUseSSL->setToolTip(QStringLiteral("ВКЛЮЧАЕТ ИЛИ ОТКЛЮЧАЕТ РЕЖИМ ИСПОЛЬЗОВАНИЯ "
                                                  "\r\nЗАЩИЩЕННОГО СОЕДИНЕНИЯ SSL."));
    cbAuthType = Place<QComboBox>(group, "cbAuthType", 141, 101, 253, 24);
    cbAuthType->setItemDelegate(new FixedHeightDelegate(16, cbAuthType));
    cbAuthType->addItems({"smtpAuthNone", "smtpAuthPlain", "smtpAuthLogin", "smtpAuthCramMD5",
                          "smtpAuthCramSha1", "smtpAuthNtlm", "smtpAuthAutoSelect"});
    cbAuthType->setCurrentIndex(6);

    edSubj = Edit(this, "edSubj", 503, 50, 219, 24, "Test");
    memBody = Memo(this, "memBody", 416, 99, 306, 63, "Hello,\nworld!");
    Button1 = Button(this, "Button1", 16, 141, 153, 25, QStringLiteral("Отправить"));
    memLog = Memo(this, "memLog", 8, 192, 714, 217, "memLog");
    memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Button2 = Button(this, "Button2", 227, 141, 153, 25, QStringLiteral("Выход"));
    edTo = Edit(this, "edTo", 528, 6, 194, 24, "recipient@example.com");

    Label(this, "Label4", 417, 9, 108, 16, QStringLiteral("Email получателя:"));
    Label(this, "Label1", 416, 55, 81, 16, QStringLiteral("Тема письма:"));
    Label(this, "Label2", 416, 80, 126, 16, QStringLiteral("Содержимое письма:"));
    Label(this, "Label3", 235, 172, 148, 16, QStringLiteral("Журнал отправки писем:"));
    Label(group, "Label132", 8, 22, 84, 16, QStringLiteral("SMTP-сервер:"));
    Label(group, "Label136", 260, 22, 33, 16, QStringLiteral("Порт:"));
    Label(group, "Label134", 8, 50, 40, 16, QStringLiteral("Логин:"));
    Label(group, "Label135", 184, 50, 48, 16, QStringLiteral("Пароль:"));
    Label(group, "Label137", 8, 74, 115, 16, QStringLiteral("Email отправителя:"));
    Label(group, "Label5", 7, 107, 128, 16, QStringLiteral("Тип аутентификации:"));

    const QWidget* tabOrder[] = {edNotifySMTPAddr,
                                 edNotifySMTPLogin,
                                 edNotifySMTPPassw,
                                 edNotifySMTPPort,
                                 edNotifySMTPFrom,
                                 cbNotifySMTPUseSSL,
                                 cbAuthType,
                                 edSubj,
                                 memBody,
                                 Button1,
                                 memLog,
                                 Button2,
                                 edTo};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(const_cast<QWidget*>(tabOrder[i - 1]), const_cast<QWidget*>(tabOrder[i]));

    // The log pane's menu: its own entries, then the settings check, the search from the
    // sender's address and the entry that applies what they recommend.
    diagnoseAction_ = new TDiagnoseAction(
        this,
        [this] {
            return TDiagnoseAction::Fields{ToLocalText(edNotifySMTPAddr->text().trimmed()),
                                           ToLocalText(edNotifySMTPPort->text().trimmed()),
                                           ToLocalText(edNotifySMTPLogin->text()),
                                           ToLocalText(edNotifySMTPPassw->text()),
                                           ToLocalText(edNotifySMTPFrom->text().trimmed())};
        },
        [this](const QString& line) { AddLogLine(line); },
        [this](const QString& block) { AddLogBlock(block); });
    auto* applyAction = new QAction(QStringLiteral("Применить рекомендованные настройки"), this);
    applyAction->setObjectName(QStringLiteral("actApplyRecommendation"));
    connect(applyAction, &QAction::triggered, this, &TForm4::ApplyRecommendation);
    memLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memLog, &QWidget::customContextMenuRequested, this,
            [this, applyAction](const QPoint& at) {
                QMenu* menu = memLog->createStandardContextMenu(at);
                menu->addSeparator();
                menu->addAction(diagnoseAction_);
                menu->addAction(diagnoseAction_->FindAction());
                menu->addAction(applyAction);
                connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
                menu->popup(memLog->viewport()->mapToGlobal(at));
            });

    connect(Button1, &QPushButton::clicked, this, &TForm4::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm4::Button2Click);
    FormCreate();
}

void TForm4::FormCreate() {
    memLog->clear();
    AddLogLine(QStringLiteral("Программа запущена"));
}

void TForm4::AddLogLine(const QString& text) {
    memLog->appendPlainText(FromLocalText(sendmail::LogTimeStamp()) + QStringLiteral(" - ") + text);
}

void TForm4::AddLogBlock(const QString& text) {
    AddLogLine(text);
}

void TForm4::ApplyRecommendation() {
    const auto& last = diagnoseAction_->LastRecommendation();
    if (!last) {
        AddLogLine(QStringLiteral("Нет рекомендованных настроек: сначала проверьте настройки "
                                  "сервера или найдите их по адресу отправителя"));
        return;
    }
    const diagnose::Recommendation& rec = *last;
    if (!rec.found) {
        AddLogLine(QStringLiteral("Рекомендованных настроек нет: последняя проверка не нашла "
                                  "работающих; поля не изменены"));
        return;
    }
    const int authIndex = cbAuthType->findText(FromLocalText(rec.windowAuth));
    if (!rec.windowCan || authIndex < 0) {
        // The note says why, in the report's language (Russian in the window).
        AddLogLine(
            QStringLiteral("Окно не может использовать найденные настройки") +
            (rec.note.empty() ? QString() : QStringLiteral(": ") + FromClientText(rec.note)) +
            QStringLiteral("; поля не изменены"));
        return;
    }
    edNotifySMTPAddr->setText(FromLocalText(rec.host));
    edNotifySMTPPort->setText(QString::number(rec.windowPort));
    cbNotifySMTPUseSSL->setChecked(rec.windowSsl);
    cbAuthType->setCurrentIndex(authIndex);
    AddLogLine(QStringLiteral("Применены рекомендованные настройки: сервер ") +
               edNotifySMTPAddr->text() + QStringLiteral(", порт ") + edNotifySMTPPort->text() +
               QStringLiteral(", SSL ") +
               (rec.windowSsl ? QStringLiteral("включён") : QStringLiteral("выключен")) +
               QStringLiteral(", тип аутентификации ") + cbAuthType->currentText());
}

void TForm4::Button1Click() {
    try {
        const std::string login = ToLocalText(edNotifySMTPLogin->text());
        const std::string password = ToLocalText(edNotifySMTPPassw->text());
        const std::string from = ToLocalText(edNotifySMTPFrom->text());
        const std::string to = ToLocalText(edTo->text());
        const std::string subject = ToLocalText(edSubj->text());
        QString body = memBody->toPlainText();
        body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        const smtp::TSmtpAuthType authType =
            AuthTypeFromName(ToLocalText(cbAuthType->currentText()));
        const bool useTls = cbNotifySMTPUseSSL->isChecked();
        const int port = platform::StrToInt(ToLocalText(edNotifySMTPPort->text()));
        const std::string host = ToLocalText(edNotifySMTPAddr->text());
        {
            const WaitCursor busy;
            SendMail(host, port, useTls, login, password, from, to, subject, ToLocalText(body),
                     authType);
        }
        // The fields as they are now: the user may have edited them while the send waited.
        AddLogLine(QStringLiteral("Отправка на ") + edNotifySMTPAddr->text() +
                   QStringLiteral(" -> ") + edTo->text() + QStringLiteral(" выполнена"));
    } catch (const sendmail::SendError& e) {
        // The step's prefix is UTF-8 whatever the local code page.
        AddLogLine(QStringLiteral("Ошибка: ") +
                   (e.HasStep() ? QString::fromUtf8(sendmail::StepPrefix(e.Step())) +
                                      (e.WindowReason().empty() ? FromClientText(e.Reason())
                                                                : FromClientText(e.WindowReason()))
                                : FromLocalText(e.what())));
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("Ошибка: ") + FromLocalText(e.what()));
    }
}

void TForm4::Button2Click() {
    close();
}

void TForm4::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    memLog->setGeometry(memLog->x(), memLog->y(), width() - kLogRightMargin - memLog->x(),
                        height() - kLogBottomMargin - memLog->y());
}

void TForm4::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit Closed();
}
