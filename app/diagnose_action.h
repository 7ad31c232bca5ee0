#pragma once
// The log pane's "check the server's settings" entry: runs the settings diagnosis for the fields'
// host, port, login and password on the thread's event loop (the window stays responsive; no
// nested wait) and writes the report into the log, one time-stamped line per report line.

#include <QAction>
#include <functional>
#include <memory>
#include <string>

namespace diagnose {
class Diagnosis;
}

class TDiagnoseAction : public QAction {
    Q_OBJECT

public:
    struct Fields {
        std::string host, port, login, password; // local code page; an empty port: the usual ones
        std::string sender; // the sender field: the findings say where it can be used
    };

    TDiagnoseAction(QObject* parent, std::function<Fields()> fields,
                    std::function<void(const QString&)> addLogLine);
    ~TDiagnoseAction() override;

    // Seconds the whole run may take.
    static constexpr int kTimeLimitSeconds = 10;

private:
    void Run();
    void Finished();

    std::function<Fields()> fields_;
    std::function<void(const QString&)> addLogLine_;
    std::unique_ptr<diagnose::Diagnosis> diagnosis_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
