#pragma once
// The log pane's "check the server's settings" entry: runs the settings diagnosis for the fields'
// host, port, login and password on the thread's event loop (the window stays responsive; no
// nested wait) and writes the report into the log, one time-stamped line per report line. With an
// address (Options::address, or an address in the server field) it finds the servers from the
// address's domain first and diagnoses each.

#include <QAction>
#include <functional>
#include <memory>
#include <string>

namespace diagnose {
class Diagnosis;
struct Options;
} // namespace diagnose
namespace discover {
class Discovery;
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

    // Runs a diagnosis (with options.address set: a discovery) and logs its report; does nothing
    // while one runs. The entry point of every window action that diagnoses.
    void Start(const diagnose::Options& options);

private:
    void Run();
    void Finished();

    std::function<Fields()> fields_;
    std::function<void(const QString&)> addLogLine_;
    std::unique_ptr<diagnose::Diagnosis> diagnosis_;
    std::unique_ptr<discover::Discovery> discovery_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};
