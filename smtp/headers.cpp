// Header composition. (Being written.)
#include "smtp/headers.h"

#include "smtp/client_core.h"

namespace smtp {

void TSmtpHeaderLines::AddAddressHeader(const std::string&, const std::string&) {}
void TSmtpHeaderLines::AddTextHeader(const std::string&, const std::string&) {}
void TSmtpHeaderLines::AddFoldedLines(const std::string&) {}

void TCustomSmtpClient::SetContentType(TSmtpContentType v) {
    if (v == contentType_)
        return;
    contentType_ = v;
    contentTypeText_ = v == TSmtpContentType::smtpHtml ? "text/html" : "text/plain";
}
void TCustomSmtpClient::BuildHeaderLines() {}
void TCustomSmtpClient::NotifyProcessHeader(TSmtpHeaderLines& lines) {
    if (OnProcessHeader)
        OnProcessHeader(this, lines);
}

} // namespace smtp
