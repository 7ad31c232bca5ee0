#pragma once
// The settings diagnosis of one host: every port and every way of talking to it is probed at
// once, one client per connection, all on the calling thread's event loop; no threads. The whole
// run ends within about the time limit, whatever the ports do.
//
// Per port: a clear-text probe (greeting, EHLO, STARTTLS when offered, EHLO again) and, on the
// ports where it is usual or that do not greet in clear, an implicit-TLS probe. These probes send
// no credentials, so their handshakes gather the certificate chain without verifying. With a
// login, each mechanism offered that the client speaks is then tried on a connection of its own
// (AUTH only: no message), and only over TLS that verified, unless the options allow otherwise.

#include "diagnose/options.h"
#include "diagnose/report.h"
#include "diagnose/scrub.h"
#include "smtp/connection_settings.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace diagnose {

class Diagnosis {
public:
    explicit Diagnosis(Options options);
    ~Diagnosis();
    Diagnosis(const Diagnosis&) = delete;
    Diagnosis& operator=(const Diagnosis&) = delete;

    // Starts every probe; `onDone` runs from the event loop once the report is complete.
    void Start(std::function<void()> onDone = nullptr);
    bool Done() const;
    // Complete once Done(): findings and recommendation included.
    const Report& Result() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// Runs a diagnosis to its end, turning the application's loop (a window stays responsive).
Report Diagnose(const Options& options);

} // namespace diagnose
