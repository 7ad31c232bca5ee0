// Session commands (HELO, EHLO, MAIL FROM, RCPT TO, DATA, QUIT, RSET, VRFY), the EHLO capability
// hook, and the address utilities.
//
// Every command is one ExecuteCommand: a caller's value that would put a line break or a NUL
// inside a command line is refused here with a text naming the value, before anything changes, so
// that a refused request leaves the client exactly as it was.

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "net/wsocket.h"
#include "smtp/client_core.h"

#include <cctype>
#include <string_view>

namespace smtp {

namespace {

using mime::Trimmed;

// Characters from `from` up to the next `stop` (or the end), exclusive.
std::string UpTo(const std::string& s, std::size_t from, char stop) {
    if (from >= s.size())
        return {};
    std::size_t end = s.find(stop, from);
    return s.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string AddressOf(const std::string& text) {
    std::string name, address;
    TCustomSmtpClient::SplitAddress(text, name, address);
    return address;
}

} // namespace

std::string TCustomSmtpClient::NulOrLineBreakText(const std::string& value,
                                                  const std::string& what) {
    if (value.find_first_of("\r\n") != std::string::npos)
        return what + " must not contain CR or LF";
    if (value.find('\0') != std::string::npos)
        return what + " must not contain NUL";
    return {};
}

void TCustomSmtpClient::RefuseNulOrLineBreak(const std::string& value, const std::string& what) {
    std::string text = NulOrLineBreakText(value, what);
    if (!text.empty())
        throw SmtpException(text);
}

void TCustomSmtpClient::RefuseBadRecipients() const {
    for (std::size_t i = 0; i < commands_.rcptName.size(); ++i)
        RefuseNulOrLineBreak(commands_.rcptName[i], "RcptName[" + std::to_string(i) + "]");
}

std::string TCustomSmtpClient::SignOnName() const {
    std::string name = SignOn();
    if (name.empty())
        name = TWSocket::LocalHostName();
    else
        RefuseNulOrLineBreak(name, "SignOn");
    for (char& c : name)
        if (c == ' ')
            c = '_';
    return name;
}

// --- HELO and EHLO --------------------------------------------------------------------------

void TCustomSmtpClient::Helo() {
    RequireReady();
    // A refused name leaves what the server offered as it was.
    const std::string command = "HELO " + SignOnName();
    commands_.sizeAdvertised = false;
    commands_.serverMaxSize = 0;
    commands_.eightBitMime = false;
    lastStep_ = TSmtpStep::stepHelo;
    ExecuteCommand(TSmtpRequest::smtpHelo, command, {250});
}

void TCustomSmtpClient::Ehlo() {
    RequireReady();
    const std::string command = "EHLO " + SignOnName();
    ehlo_.Clear();
    commands_.sizeAdvertised = false;
    commands_.serverMaxSize = 0;
    commands_.eightBitMime = false;
    lastStep_ = TSmtpStep::stepEhlo;
    ExecuteCommand(TSmtpRequest::smtpEhlo, command, {250}, [this] {
        // A close during the reply has already ended the request.
        if (!isConnected_)
            return;
        if (requestError_ == 0)
            esmtpAccepted_ = true;
        FinishRequest(static_cast<std::uint16_t>(requestError_));
    });
}

void TCustomSmtpClient::EhloReplyHooks(const std::string& line) {
    ehlo_.AddLine(line);
    // Copied rather than forwarded: HELO takes them back but leaves the AUTH list.
    commands_.eightBitMime = ehlo_.EightBitMime();
    commands_.sizeAdvertised = ehlo_.Size();
    commands_.serverMaxSize = ehlo_.SizeLimit();
}

// --- envelope -------------------------------------------------------------------------------

void TCustomSmtpClient::MailFrom() {
    RequireReady();
    RefuseNulOrLineBreak(commands_.fromName, "FromName");
    lastStep_ = TSmtpStep::stepMailFrom;
    ExecuteCommand(TSmtpRequest::smtpMailFrom,
                   "MAIL FROM:<" + AddressOf(commands_.fromName) + ">" + BodyParameter(), {250});
}

std::string TCustomSmtpClient::BodyParameter() const {
    // RFC 6152: 8-bit data may only be sent to a server that offered it, announced as such.
    return commands_.eightBitMime && MessageHas8bitData() ? " BODY=8BITMIME" : "";
}

bool TCustomSmtpClient::MessageHas8bitData() const {
    // Header values go out as raw bytes only while 8-bit characters are allowed.
    if (!text_.allow8bitChars || header_.ownHeaders)
        return false;
    for (const std::string* v :
         {&header_.from, &header_.to, &header_.cc, &header_.replyTo, &header_.returnPath,
          &header_.subject, &header_.sender, &header_.xMailer})
        if (mime::NeedsEncoding(*v))
            return true;
    return false;
}

void TCustomSmtpClient::MailFromSize() {
    RequireReady();
    RefuseNulOrLineBreak(commands_.fromName, "FromName");
    lastStep_ = TSmtpStep::stepMailFromSize;
    ExecuteCommand(TSmtpRequest::smtpMailFromSIZE,
                   "MAIL FROM:<" + AddressOf(commands_.fromName) +
                       "> SIZE=" + std::to_string(output_.measuredSize) + BodyParameter(),
                   {250});
}

void TCustomSmtpClient::RcptTo() {
    if (commands_.rcptName.empty())
        throw SmtpException("RcptName list is empty");
    RequireReady();
    if (!isConnected_)
        throw SmtpException("SMTP component not connected");
    // Checked as a whole so that a bad entry cannot stop the list half-way.
    RefuseBadRecipients();
    commands_.rcptIndex = -1;
    SendNextRcpt();
}

void TCustomSmtpClient::SendNextRcpt() {
    if (commands_.rcptIndex >= 0 && requestError_ != 0) {
        TSmtpRcptToErrorAction action = TSmtpRcptToErrorAction::srteAbort;
        if (OnRcptToError)
            OnRcptToError(this, static_cast<std::uint16_t>(requestError_), commands_.rcptIndex,
                          action);
        if (action == TSmtpRcptToErrorAction::srteAbort) {
            FinishRequest(static_cast<std::uint16_t>(requestError_));
            return;
        }
        if (action == TSmtpRcptToErrorAction::srteIgnore)
            ++commands_.rcptIndex;
    } else {
        ++commands_.rcptIndex;
    }
    const auto count = static_cast<std::int32_t>(commands_.rcptName.size());
    if (commands_.rcptIndex >= count) {
        // The handler shortened the list: nothing is left to send.
        FinishRequest(static_cast<std::uint16_t>(requestError_));
        return;
    }
    Continuation next;
    if (commands_.rcptIndex < count - 1)
        next = [this] {
            SetStateSilently(TSmtpState::smtpInternalReady);
            SendNextRcpt();
        };
    lastStep_ = TSmtpStep::stepRcptTo;
    ExecuteCommand(
        TSmtpRequest::smtpRcptTo,
        "RCPT TO:<" + AddressOf(commands_.rcptName[static_cast<std::size_t>(commands_.rcptIndex)]) +
            ">",
        {250, 251}, std::move(next));
}

// --- DATA -----------------------------------------------------------------------------------

void TCustomSmtpClient::Data() {
    const bool toStream = commands_.sendMode == TSmtpSendMode::smtpToStream;
    if (!toStream) {
        // Refuse before the body and header are prepared, so nothing changes.
        RequireReady();
        if (!isConnected_)
            throw SmtpException("SMTP component not connected");
    }
    PrepareBody();
    BuildHeaderLines();
    lastStep_ = TSmtpStep::stepData;
    StartPump();
    if (toStream) {
        DataPump();
        return;
    }
    output_.measuring = false;
    ExecuteCommand(TSmtpRequest::smtpData, "DATA", {354}, [this] {
        if (requestError_ != 0) {
            FinishRequest(static_cast<std::uint16_t>(requestError_));
        } else {
            pump_.running = true;
            PumpLines();
        }
    });
}

// --- QUIT, RSET, VRFY -----------------------------------------------------------------------

void TCustomSmtpClient::Quit() {
    RequireReady();
    lastStep_ = TSmtpStep::stepQuit;
    if (isConnected_) {
        ExecuteCommand(TSmtpRequest::smtpQuit, "QUIT", {221});
        return;
    }
    activeRequest_ = TSmtpRequest::smtpQuit;
    doneSignalled_ = false;
    requestError_ = 0;
    FinishRequest(0);
}

void TCustomSmtpClient::Rset() {
    RequireReady();
    lastStep_ = TSmtpStep::stepRset;
    ExecuteCommand(TSmtpRequest::smtpRset, "RSET", {250});
}

void TCustomSmtpClient::Vrfy() {
    RequireReady();
    RefuseNulOrLineBreak(header_.to, "HdrTo");
    lastStep_ = TSmtpStep::stepVrfy;
    ExecuteCommand(TSmtpRequest::smtpVrfy, "VRFY " + header_.to, {250});
}

// --- address utilities ----------------------------------------------------------------------

void TCustomSmtpClient::SplitAddress(const std::string& text, std::string& name,
                                     std::string& address) {
    name.clear();
    address.clear();
    const bool hasAngle = text.find('<') != std::string::npos;
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos)
        return;
    const char first = text[i];
    const std::size_t open = text.find('(', i);
    if (!hasAngle && first != '"' && open != std::string::npos) {
        // Comment form, "bob@x.test (Bob Smith)": the comment is the display name.
        const std::size_t close = text.find(')', open + 1);
        name = Trimmed(UpTo(text, open + 1, ')'));
        address = Trimmed(text.substr(i, open - i) +
                          (close == std::string::npos ? std::string() : text.substr(close + 1)));
        return;
    }
    // Only the double quote quotes: an apostrophe belongs to the name (O'Brien).
    if (first == '"') {
        std::size_t close = text.find(first, i + 1);
        name = UpTo(text, i + 1, first);
        std::size_t after = close == std::string::npos ? text.size() : close + 1;
        if (hasAngle) {
            std::size_t lt = text.find('<', after);
            if (lt != std::string::npos)
                address = UpTo(text, lt + 1, '>');
        } else {
            address = Trimmed(after < text.size() ? text.substr(after) : std::string());
        }
    } else if (hasAngle) {
        std::size_t lt = text.find('<', i);
        name = Trimmed(text.substr(i, lt - i));
        address = UpTo(text, lt + 1, '>');
    } else {
        std::size_t sp = text.find(' ', i);
        name = Trimmed(UpTo(text, i, ' '));
        if (sp != std::string::npos)
            address = Trimmed(text.substr(sp + 1));
    }
    if (address.empty() && name.find('@') != std::string::npos) {
        address = std::move(name);
        name.clear();
    }
}

void TCustomSmtpClient::AddRecipients(const std::string& to, const std::string& cc,
                                      const std::string& bcc) {
    for (const std::string* list : {&to, &cc, &bcc}) {
        const std::string& s = *list;
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && s[i] == ' ')
                ++i;
            if (i >= s.size())
                break;
            const std::size_t start = i;
            bool quoted = false;
            for (; i < s.size(); ++i) {
                const char c = s[i];
                if (c == '"' && !(i > 0 && s[i - 1] == '\\'))
                    quoted = !quoted;
                else if (!quoted && (c == ',' || c == ';'))
                    break;
            }
            std::string entry = Trimmed(s.substr(start, i - start));
            if (!entry.empty())
                commands_.rcptName.push_back(std::move(entry));
            ++i; // past the separator
        }
    }
}

std::string TCustomSmtpClient::ExpandXMailer() const {
    static const std::string kToken = "%VER%";
    std::string out;
    const std::string& s = header_.xMailer;
    std::size_t i = 0;
    while (i < s.size()) {
        bool match = i + kToken.size() <= s.size();
        for (std::size_t k = 0; match && k < kToken.size(); ++k)
            match = std::toupper(static_cast<unsigned char>(s[i + k])) == kToken[k];
        if (match) {
            out += "8.8";
            i += kToken.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

} // namespace smtp
