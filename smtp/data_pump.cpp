// The message data pump. (Being written.)
#include "smtp/client_core.h"

namespace smtp {

void TCustomSmtpClient::DataPump() {}
void TCustomSmtpClient::NotifyGetData(int lineNum, char* buffer, int maxLen, bool& more) {
    if (OnGetData)
        OnGetData(this, lineNum, buffer, maxLen, more);
    else
        more = false;
}
void TCustomSmtpClient::NotifyHeaderLine(char* buffer, int size) {
    if (OnHeaderLine)
        OnHeaderLine(this, buffer, size);
}
void TCustomSmtpClient::NotifyMessageDataSent(int size) {
    if (OnMessageDataSent)
        OnMessageDataSent(this, size);
}

} // namespace smtp
