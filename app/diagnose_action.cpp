#include "app/diagnose_action.h"

#include "app/local_text.h"
#include "diagnose/diagnosis.h"
#include "diagnose/report_text.h"
#include "discover/discovery.h"
#include "discover/report_text.h"
#include "platform/int_text.h"

#include <sstream>
#include <stdexcept>

TDiagnoseAction::TDiagnoseAction(QObject* parent, std::function<Fields()> fields,
                                 std::function<void(const QString&)> addLogLine)
    : QAction(QStringLiteral("Проверить настройки сервера"), parent), fields_(std::move(fields)),
      addLogLine_(std::move(addLogLine)) {
    setObjectName(QStringLiteral("actDiagnose"));
    connect(this, &QAction::triggered, this, [this] { Run(); });
}

TDiagnoseAction::~TDiagnoseAction() = default;

void TDiagnoseAction::Run() {
    if (diagnosis_ || discovery_)
        return;
    const Fields f = fields_();
    diagnose::Options o;
    if (discover::IsAddress(f.host))
        o.address = f.host;
    else
        o.host = f.host;
    o.login = f.login;
    o.password = f.password;
    o.sender = f.sender;
    o.timeoutMs = kTimeLimitSeconds * 1000;
    try {
        if (!f.port.empty())
            o.ports = {platform::StrToInt(f.port)};
        if (o.host.empty() && o.address.empty())
            throw std::runtime_error("no server given");
        if (!o.ports.empty() && (o.ports[0] < 1 || o.ports[0] > 65535))
            throw std::runtime_error("port " + f.port + " is out of range (1-65535)");
    } catch (const std::exception& e) {
        addLogLine_(QStringLiteral("Ошибка: ") + FromLocalText(e.what()));
        return;
    }
    Start(o);
}

void TDiagnoseAction::Start(const diagnose::Options& options) {
    if (diagnosis_ || discovery_)
        return;
    diagnose::Options o = options;
    if (o.timeoutMs <= 0)
        o.timeoutMs = kTimeLimitSeconds * 1000;
    auto done = [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.expired())
            Finished();
    };
    setEnabled(false);
    if (!o.address.empty()) {
        addLogLine_(QStringLiteral("Поиск настроек для адреса ") + FromLocalText(o.address) +
                    QStringLiteral("..."));
        discovery_ = std::make_unique<discover::Discovery>(o);
        discovery_->Start(done);
        return;
    }
    addLogLine_(QStringLiteral("Проверка настроек сервера ") + FromLocalText(o.host) +
                QStringLiteral("..."));
    diagnosis_ = std::make_unique<diagnose::Diagnosis>(o);
    diagnosis_->Start(done);
}

void TDiagnoseAction::Finished() {
    std::istringstream lines(discovery_ ? discover::ReportText(discovery_->Result())
                                        : diagnose::ReportText(diagnosis_->Result()));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            addLogLine_(FromLocalText(line));
    diagnosis_.reset();
    discovery_.reset();
    setEnabled(true);
}
