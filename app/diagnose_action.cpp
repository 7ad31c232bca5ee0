/*
 * Checks a server's settings or looks them up from an address for the window, then writes the
 * report into the log. Run reads the fields, decides between a host check and an address search,
 * validates them and hands the options to Start. Start creates a Discovery when an address is set
 * and a Diagnosis otherwise, then disables both entries. Finished runs when the engine calls back:
 * it keeps the recommendation, logs the report as one block, drops the engine and re-enables the
 * entries.
 */
#include "app/diagnose_action.h"

#include "app/local_text.h"
#include "diagnose/diagnosis.h"
#include "diagnose/report_text.h"
#include "discover/discovery.h"
#include "discover/report_text.h"
#include "platform/int_text.h"

#include <stdexcept>

// Loaded on the first call and shared by every later run and by the report formatting in Finished.
const platform::Messages& WindowTexts() {
    static const platform::Messages texts = platform::Messages::FromFile(
        platform::LocaleFolder() + "ru/LC_MESSAGES/" + diagnose::kTextDomain + ".mo");
    return texts;
}

TDiagnoseAction::TDiagnoseAction(QObject* parent, std::function<Fields()> fields,
                                 std::function<void(const QString&)> addLogLine,
                                 std::function<void(const QString&)> addLogBlock)
    : QAction(QStringLiteral("Проверить настройки сервера"), parent), fields_(std::move(fields)),
      addLogLine_(std::move(addLogLine)), addLogBlock_(std::move(addLogBlock)),
      find_(new QAction(QStringLiteral("Найти настройки по адресу отправителя"), this)) {
    setObjectName(QStringLiteral("actDiagnose"));
    find_->setObjectName(QStringLiteral("actFindSettings"));
    connect(this, &QAction::triggered, this, [this] { Run(false); });
    connect(find_, &QAction::triggered, this, [this] { Run(true); });
}

TDiagnoseAction::~TDiagnoseAction() = default;

void TDiagnoseAction::Run(bool fromAddress) {
    // Both entries share the same engine slots, so a second trigger during a run is ignored.
    if (diagnosis_ || discovery_)
        return;
    const Fields f = fields_();
    diagnose::Options o;
    o.login = f.login;
    o.password = f.password;
    o.sender = f.from;
    try {
        if (fromAddress) {
            o.address = f.from;
            if (o.address.empty())
                throw std::runtime_error("не указан email отправителя: по нему ищутся настройки");
            if (!discover::IsAddress(o.address))
                throw std::runtime_error("email отправителя " + o.address +
                                         " не похож на адрес: нужен вид имя@домен");
        } else if (discover::IsAddress(f.host)) {
            // An address typed into the server field starts a search as well, and the port field
            // is ignored.
            o.address = f.host;
        } else {
            o.host = f.host;
            // An empty port leaves ports empty, which lets the engine try its usual ones.
            if (!f.port.empty())
                o.ports = {platform::StrToInt(f.port)};
            if (o.host.empty())
                throw std::runtime_error("не указан SMTP-сервер");
            // For example, "70000" parses to 70000, which is above 65535, so this throws before
            // any engine is created.
            if (!o.ports.empty() && (o.ports[0] < 1 || o.ports[0] > 65535))
                throw std::runtime_error("порт " + f.port + " вне допустимых пределов (1-65535)");
        }
    } catch (const std::exception& e) {
        // The messages above are UTF-8; a number the user typed may be in the local code page.
        addLogLine_(QStringLiteral("Ошибка: ") + FromClientText(e.what()));
        return;
    }
    Start(o);
}

void TDiagnoseAction::Start(const diagnose::Options& options) {
    if (diagnosis_ || discovery_)
        return;
    diagnose::Options o = options;
    // A zero or negative timeout becomes kTimeLimitSeconds * 1000, which is 10000 ms.
    if (o.timeoutMs <= 0)
        o.timeoutMs = kTimeLimitSeconds * 1000;
    o.texts = WindowTexts();
    // The callback holds only a weak copy of alive_. If the action is destroyed first, that copy
    // has expired and Finished is not called on a dead object.
    auto done = [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.expired())
            Finished();
    };
    try {
        if (!o.address.empty()) {
            addLogLine_(QStringLiteral("Поиск настроек по адресу ") + FromLocalText(o.address) +
                        QStringLiteral("..."));
            discovery_ = std::make_unique<discover::Discovery>(o);
            discovery_->Start(done);
        } else {
            addLogLine_(QStringLiteral("Проверка настроек сервера ") + FromLocalText(o.host) +
                        QStringLiteral("..."));
            diagnosis_ = std::make_unique<diagnose::Diagnosis>(o);
            diagnosis_->Start(done);
        }
    } catch (const std::exception& e) {
        // Options the engines refuse end here, not in the event loop.
        diagnosis_.reset();
        discovery_.reset();
        addLogLine_(QStringLiteral("Ошибка: ") + FromClientText(e.what()));
        return;
    }
    // The entries are disabled only after a start succeeds. Finished enables them again.
    setEnabled(false);
    find_->setEnabled(false);
}

void TDiagnoseAction::Finished() {
    std::string text;
    // Start sets exactly one engine, so an empty discovery_ means diagnosis_ is the one that ran.
    if (discovery_) {
        const discover::Report& report = discovery_->Result();
        // A search that found nothing keeps the previous recommendation, while a diagnosis always
        // replaces it.
        if (report.recommended.found)
            last_ = report.recommended.settings;
        text = discover::ReportText(report, WindowTexts(), diagnose::TextLayout::Lines);
    } else {
        const diagnose::Report& report = diagnosis_->Result();
        last_ = report.recommended;
        text = diagnose::ReportText(report, WindowTexts(), diagnose::TextLayout::Lines);
    }
    // The catalogue's texts are UTF-8, the server's replies mostly ASCII or UTF-8, the host as
    // typed in the local code page: each line is read as UTF-8 when it is.
    QString block;
    // Splits the text on '\n' and skips empty lines. For example, "a\n\nb" becomes "a" and "b"
    // joined by one '\n'. After the last line, from passes the end and the loop stops.
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        if (to > from)
            block += (block.isEmpty() ? QString() : QStringLiteral("\n")) +
                     FromClientText(std::string_view(text).substr(from, to - from));
        from = to + 1;
    }
    addLogBlock_(block);
    // Clearing both engines reopens the guard in Run and Start for the next run.
    diagnosis_.reset();
    discovery_.reset();
    setEnabled(true);
    find_->setEnabled(true);
}
