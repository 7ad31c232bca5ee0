// Session commands, request chains and local output. (Being written.)
#include "smtp/client_core.h"

namespace smtp {

void TCustomSmtpClient::Helo() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Ehlo() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Vrfy() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::MailFrom() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::RcptTo() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Data() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Quit() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Rset() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Open() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::Mail() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::MailFromSize() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::SendToFile(const std::string&) {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::CalcMsgSize() {
    throw SmtpException("not implemented");
}
void TCustomSmtpClient::SplitAddress(const std::string&, std::string&, std::string&) {}
void TCustomSmtpClient::AddRecipients(const std::string&, const std::string&, const std::string&) {}
std::string TCustomSmtpClient::ExpandXMailer() const {
    return xMailer_;
}
void TCustomSmtpClient::FinishFileOutput() {}
void TCustomSmtpClient::WriteLineToFile(const char*, std::size_t) {}
void TCustomSmtpClient::EhloReplyHooks(const std::string&) {}
void TCustomSmtpClient::RunNextStep() {}
void TCustomSmtpClient::StartChain(TSmtpRequest, std::uint32_t) {}
std::string TCustomSmtpClient::SignOnName() const {
    return SignOn();
}

} // namespace smtp
