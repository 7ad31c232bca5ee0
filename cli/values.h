#pragma once
// Reading the values of options: server and proxy addresses, authentication names, files.

#include "cli/cli_options.h"

#include <cstdint>
#include <string>

namespace cli {

// A number as the platform's integer conversion reads it (the port field); any other text raises
// "'<text>' is not a valid integer value".
int IntFromText(const std::string& text);

// Size of a regular file that this process can read; raises UsageError with the system's reason,
// naming the file as `what` ("CA file", "attachment").
std::uint64_t ReadableFileSize(const std::string& path, const char* what);

// The short names (any case) or the window's names; anything else is a UsageError that lists
// the valid names.
smtp::TSmtpAuthType AuthTypeOf(const std::string& name);

// "host", "host:port", "[v6]" or "[v6]:port"; `port` is empty when none is given.
void SplitServer(const std::string& value, std::string& host, std::string& port);

// scheme://[user[:password]@]host[:port] into the proxy settings of `o`, the user and password
// percent-decoded; `passwordGiven` tells an empty password from none.
void ParseProxy(const std::string& url, sendmail::SendOptions& o, bool& passwordGiven);

// The body a --body value names: itself, a file after '@', or standard input for "-".
std::string ReadBody(const std::string& value, const Environment& env);

} // namespace cli
