#pragma once
// The content type an attachment is sent with.

#include <string>
#include <string_view>

namespace mime {

// Content type by file extension ("image/jpeg", ..., "application/octet-stream").
std::string ContentTypeForFile(std::string_view fileName);

} // namespace mime
