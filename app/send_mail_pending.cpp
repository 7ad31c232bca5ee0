/*
 * Gives the window its two global entry points without the send procedure: AuthTypeFromName maps
 * the seven drop-down names to the enumeration by position, while SendMail always raises
 * std::runtime_error("pending").
 */
#include "app/send_mail.h"

#include <stdexcept>
smtp::TSmtpAuthType AuthTypeFromName(const std::string& name) {
    static const char* names[] = {"smtpAuthNone",      "smtpAuthPlain",    "smtpAuthLogin",
                                  "smtpAuthCramMD5",   "smtpAuthCramSha1", "smtpAuthNtlm",
                                  "smtpAuthAutoSelect"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i])
            return static_cast<smtp::TSmtpAuthType>(i);
    // Raises std::runtime_error, not sendmail::SendError.
    throw std::runtime_error("StrOrmAuthTypeToEnum: failed type: " + name);
}
void SendMail(const std::string&, int, bool, const std::string&, const std::string&,
              const std::string&, const std::string&, const std::string&, const std::string&,
              smtp::TSmtpAuthType) {
    throw std::runtime_error("pending");
}
