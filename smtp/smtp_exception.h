#pragma once
// The exception the SMTP client raises for a request that cannot start or a refused setting.

#include "platform/exception.h"

namespace smtp {

class SmtpException : public platform::Exception {
public:
    using platform::Exception::Exception;
    std::string ClassName() const override { return "SmtpException"; }
};

} // namespace smtp
