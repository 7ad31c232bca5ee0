#pragma once
// PENDING: stand-in until the send procedure arrives from its branch.
#include "smtp/client_core.h"

#include <string>
smtp::TSmtpAuthType AuthTypeFromName(const std::string& name);
void SendMail(const std::string& host, int port, bool useTls, const std::string& login,
              const std::string& password, const std::string& from, const std::string& to,
              const std::string& subject, const std::string& body, smtp::TSmtpAuthType authType);
