/*
 * Chooses an attachment's content type from the text after the last dot of the file name, letter
 * case ignored; "report.tar.gz" uses "gz".
 */
#include "mime/content_types.h"

#include "mime/charsets.h"

namespace mime {

std::string ContentTypeForFile(std::string_view fileName) {
    std::size_t dot = fileName.rfind('.');
    std::string ext =
        dot == std::string_view::npos ? std::string() : AsciiLower(fileName.substr(dot + 1));
    if (ext == "htm" || ext == "html")
        return "text/html";
    if (ext == "gif")
        return "image/gif";
    if (ext == "bmp")
        return "image/bmp";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "txt")
        return "text/plain";
    // Names without a dot and unlisted extensions end here.
    return "application/octet-stream";
}

} // namespace mime
