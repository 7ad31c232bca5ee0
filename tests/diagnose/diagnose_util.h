#pragma once
// Running a diagnosis against loopback servers and looking up what it found.

#include "diagnose/diagnosis.h"
#include "diagnose/report_text.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace diagtest {

inline const std::string kUser = "ivan";
inline const std::string kPassword = "Secret-pw1";

inline diagnose::Options OptionsFor(const std::vector<int>& ports, int timeoutMs = 5000) {
    diagnose::Options o;
    o.host = "127.0.0.1";
    o.ports = ports;
    o.timeoutMs = timeoutMs;
    return o;
}

inline diagnose::Options WithLogin(diagnose::Options o, const std::string& password = kPassword) {
    o.login = kUser;
    o.password = password;
    return o;
}

// The diagnosis, with how long it took by the wall clock.
struct Diagnosed {
    explicit Diagnosed(const diagnose::Options& o) {
        const auto start = std::chrono::steady_clock::now();
        report = diagnose::Diagnose(o);
        // steady_clock cannot jump when the system clock is changed, so elapsedMs is the real
        // duration of the run.
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        text = diagnose::ReportText(report);
    }
    // A port below zero, the default -1, matches any port. The first matching finding is returned,
    // or nullptr.
    const diagnose::Finding* Finding(const std::string& id, int port = -1) const {
        for (const diagnose::Finding& f : report.findings)
            if (f.id == id && (port < 0 || f.port == port))
                return &f;
        return nullptr;
    }
    // When no report has this port, the first report is returned, so the caller gets another
    // port's data rather than an error.
    const diagnose::PortReport& Port(int port) const {
        for (const diagnose::PortReport& p : report.ports)
            if (p.port == port)
                return p;
        return report.ports.front();
    }
    // Searches Port(port)'s attempts, so it shares that fallback to the first port.
    const diagnose::AuthAttempt* Auth(int port, const std::string& mechanism) const {
        for (const diagnose::AuthAttempt& a : Port(port).auth)
            if (a.mechanism == mechanism)
                return &a;
        return nullptr;
    }
    diagnose::Report report;
    std::string text;
    long long elapsedMs = 0;
};

} // namespace diagtest
