#pragma once
// The log pane's settings entries. "Check the server's settings" runs the settings diagnosis for
// the fields' host, port, login and password; "find the settings from the sender's address" runs
// it for the sender field's address (its domain's servers), with the login and password. Both run
// on the thread's event loop (the window stays responsive; no nested wait) and write the report,
// in Russian, into the log as one block under one time stamp. The last recommendation is kept
// for the entry that applies it to the fields. An address in the server field is read as
// "find from this address" too.

#include "diagnose/options.h"
#include "diagnose/report.h"

#include <QAction>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace diagnose {
class Diagnosis;
}
namespace discover {
class Discovery;
}

class TDiagnoseAction : public QAction {
    Q_OBJECT

public:
    struct Fields {
        std::string host, port, login, password; // local code page; an empty port: the usual ones
        std::string from; // the sender's address; the findings say where it can be used
    };

    // addLogLine: one time-stamped line; addLogBlock: lines under one time stamp.
    TDiagnoseAction(QObject* parent, std::function<Fields()> fields,
                    std::function<void(const QString&)> addLogLine,
                    std::function<void(const QString&)> addLogBlock);
    ~TDiagnoseAction() override;

    // The entry that looks the settings up from the sender's address; runs through this one.
    QAction* FindAction() const { return find_; }
    // The recommendation of the last diagnosis that finished, if any.
    const std::optional<diagnose::Recommendation>& LastRecommendation() const { return last_; }

    // Seconds the whole run may take.
    static constexpr int kTimeLimitSeconds = 10;

    // Runs a diagnosis (with options.address set: a discovery) and logs its report; does nothing
    // while one runs. The entry point of every window action that diagnoses.
    void Start(const diagnose::Options& options);

private:
    void Run(bool fromAddress);
    void Finished();

    std::function<Fields()> fields_;
    std::function<void(const QString&)> addLogLine_;
    std::function<void(const QString&)> addLogBlock_;
    QAction* find_;
    std::unique_ptr<diagnose::Diagnosis> diagnosis_;
    std::unique_ptr<discover::Discovery> discovery_;
    std::optional<diagnose::Recommendation> last_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

// The report's texts in Russian, whatever the locale: the window's language is fixed.
const platform::Messages& WindowTexts();
