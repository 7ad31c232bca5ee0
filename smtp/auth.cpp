// Authentication. (Comes with the AUTH work.)
#include "smtp/client_core.h"

namespace smtp {

void TCustomSmtpClient::Auth() {
    throw SmtpException("not implemented");
}

} // namespace smtp
