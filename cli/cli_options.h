#pragma once
// What the command line's arguments turn into, and how its parts reach the world: the types that
// the parser, the option table, the secrets and the value readers share.

#include "app/send_mail.h"
#include "platform/exception.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Exit codes: one per failed step, so a script can tell where a send stopped.
enum ExitCode : int {
    kExitOk = 0,
    kExitOther = 1,    // any other failure
    kExitUsage = 2,    // bad arguments or unreadable input; nothing was connected
    kExitConnect = 3,  // connection or greeting
    kExitEhlo = 4,     // EHLO (also the one after STARTTLS)
    kExitStartTls = 5, // STARTTLS or any TLS handshake (certificate included)
    kExitAuth = 6,     // authentication
    kExitMailFrom = 7, // MAIL FROM refused
    kExitRcptTo = 8,   // RCPT TO refused
    kExitData = 9,     // DATA or the message refused
    kExitQuit = 10,    // QUIT
};

// Exit code of a diagnosis that found no working combination.
inline constexpr int kExitNothingWorks = 11;

// The settings diagnosis (--diagnose) and its own switches.
struct DiagnoseSwitches {
    bool on = false;
    bool json = false;
    bool allowClearAuth = false;
    bool allowUnverified = false;
    bool portGiven = false;
    // --address, or an address given to --server: discover the servers from its domain.
    std::string address;
    std::vector<std::string> trustHosts; // --trust-host
    // The ports given (--port, or the one in --server), each once, in the order given.
    std::vector<int> ports;
};

struct CliOptions {
    sendmail::SendOptions send;
    DiagnoseSwitches diagnose;
    bool trace = false;
    bool help = false;
    bool version = false;
    // Log in and quit, sending nothing (sendmail::CheckAuth).
    bool checkAuth = false;
    // What the message will roughly weigh on the wire (progress line).
    std::uint64_t expectedBytes = 0;
};

// How the parser reaches the world, so tests can stand in for it.
struct Environment {
    std::function<std::optional<std::string>(const std::string& name)> getEnv;
    // Reads the password from the terminal with echo off; nullopt when there is no terminal.
    std::function<std::optional<std::string>(const std::string& prompt)> askPassword;
    std::function<std::string()> readStdin;
};

// A refusal of the arguments; its message is what the user reads after "Ошибка: ".
class UsageError : public platform::Exception {
public:
    using Exception::Exception;
    std::string ClassName() const override { return "EUsageError"; }
};

} // namespace cli
