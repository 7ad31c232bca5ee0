#pragma once
// Raised at once by the SMTP client for a request that cannot start or a refused setting.

#include "platform/exception.h"

#include <string>

namespace smtp {

class SmtpException : public platform::Exception {
public:
    using platform::Exception::Exception;
    std::string ClassName() const override { return "SmtpException"; }
};

} // namespace smtp
