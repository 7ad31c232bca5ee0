#pragma once
// The envelope and what the session's greeting offered, for the session commands
// (commands.cpp).

#include "smtp/client_types.h"
#include "smtp/mail_address.h"

#include <cstdint>
#include <string>
#include <vector>

namespace smtp {

struct CommandState {
    std::string fromName;
    std::vector<std::string> rcptName;
    TSmtpSendMode sendMode = TSmtpSendMode::smtpToSocket;
    // What the last EHLO offered; HELO takes it back (the AUTH list stays with the EHLO reply).
    bool sizeAdvertised = false;
    bool eightBitMime = false;
    std::int64_t serverMaxSize = 0;
    bool smtpUtf8Offered = false;
    // The transaction under way asked for SMTPUTF8 (set by MAIL FROM), and the verdict on its
    // addresses.
    bool smtpUtf8 = false;
    AddressCheck addressCheck;
    // The recipient RCPT TO is at.
    std::int32_t rcptIndex = 0;
};

} // namespace smtp
