#pragma once
// Reader of the autoconfig file (config-v1.1.xml) that mail providers publish: its outgoing SMTP
// servers. Any bytes may come in: a malformed file yields an error text, never a crash, and a
// file with a document type declaration is refused (no entities are expanded).

#include <string>
#include <vector>

namespace discover {

struct AutoconfigServer {
    std::string host;
    int port = 0;                            // 0 when absent or not a port number
    std::string socketType;                  // "SSL", "STARTTLS" or "plain" as written (case kept)
    std::vector<std::string> authentication; // "password-cleartext", "password-encrypted", ...
    std::string username; // the form, "%EMAILADDRESS%", "%EMAILLOCALPART%" or a fixed name
};

// The outgoingServer entries of type smtp, in the file's order; false with `error` set when the
// document is not a readable autoconfig file. Entries without a host name are left out.
bool ReadAutoconfig(const std::string& xml, std::vector<AutoconfigServer>& out, std::string& error);

// The user name a form stands for with `address` ("%EMAILLOCALPART%" -> its local part,
// "%EMAILADDRESS%" -> the address, "%EMAILDOMAIN%" -> its domain); empty form: the address.
std::string ExpandUserName(const std::string& form, const std::string& address);

} // namespace discover
