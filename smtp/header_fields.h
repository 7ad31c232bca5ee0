#pragma once
// The header the client composes (headers.cpp): the caller's fields, and the charset and text
// settings that header and body share.

#include "smtp/client_types.h"

#include <memory>
#include <string>

namespace smtp {

class TSmtpHeaderLines;

struct HeaderFields {
    std::string from, to, cc, replyTo, returnPath, subject, sender;
    TSmtpPriority priority = TSmtpPriority::smtpPriorityNone;
    std::string xMailer = "Orm SMTP Component V%VER%";
    bool confirmReceipt = false;
    bool ownHeaders = false;
    bool foldHeaders = false;
    TSmtpContentType contentType = TSmtpContentType::smtpHtml;
    std::string contentTypeText;
    std::string messageId;
    // The lines built when DATA starts.
    std::unique_ptr<TSmtpHeaderLines> lines;
};

// Charset (assigned through TSmtpCli's CharSet) and text settings.
struct TextSettings {
    std::string charSet;
    unsigned targetCodePage = 0;
    bool multiByte = false;
    bool convertToCharset = false;
    bool allow8bitChars = true;
    TSmtpDefaultEncoding defaultEncoding = TSmtpDefaultEncoding::smtpEnc7bit;
};

} // namespace smtp
