// Session commands (HELO, EHLO, MAIL FROM, RCPT TO, DATA, QUIT, RSET, VRFY), the EHLO capability
// hooks, and the address utilities.
//
// Every command is one ExecuteCommand: a caller's value that would put a line break or a NUL
// inside a command line is refused here with a text naming the value, before anything changes, so
// that a refused request leaves the client exactly as it was.

#include "mime/charsets.h"
#include "mime/encodings.h"
#include "net/wsocket.h"
#include "smtp/client_core.h"

#include <cctype>
#include <climits>
#include <cstdlib>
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

// A signed 32-bit decimal number after optional leading blanks; anything else gives 0.
std::int32_t StrictInt32(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    if (i == s.size())
        return 0;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j])))
            return 0;
    if (s.size() - i > 10)
        return 0;
    long long v = std::strtoll(s.c_str() + start, nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX)
        return 0;
    return static_cast<std::int32_t>(v);
}

// An EHLO keyword at the start of a reply line's text, ignoring case (RFC 5321 keywords are
// case-insensitive).
bool HasKeyword(const std::string& line, std::string_view keyword) {
    if (line.size() < 4 + keyword.size())
        return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[4 + i])) != keyword[i])
            return false;
    return true;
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
    for (std::size_t i = 0; i < rcptName_.size(); ++i)
        RefuseNulOrLineBreak(rcptName_[i], "RcptName[" + std::to_string(i) + "]");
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
    sizeAdvertised_ = false;
    serverMaxSize_ = 0;
    eightBitMime_ = false;
    lastStep_ = TSmtpStep::stepHelo;
    ExecuteCommand(TSmtpRequest::smtpHelo, command, {250});
}

void TCustomSmtpClient::Ehlo() {
    RequireReady();
    const std::string command = "EHLO " + SignOnName();
    advertisedAuthTypes_.clear();
    sizeAdvertised_ = false;
    serverMaxSize_ = 0;
    eightBitMime_ = false;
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
    CollectAuthTypes(line);
    if (HasKeyword(line, "8BITMIME"))
        eightBitMime_ = true;
    // SIZE detector: "250-SIZE 10240000" or a bare "250 SIZE".
    if (sizeAdvertised_)
        return;
    sizeAdvertised_ = HasKeyword(line, "SIZE");
    if (sizeAdvertised_ && line.size() > 9)
        serverMaxSize_ = StrictInt32(line.substr(8, 1000));
}

// --- envelope -------------------------------------------------------------------------------

void TCustomSmtpClient::MailFrom() {
    RequireReady();
    RefuseNulOrLineBreak(fromName_, "FromName");
    lastStep_ = TSmtpStep::stepMailFrom;
    ExecuteCommand(TSmtpRequest::smtpMailFrom,
                   "MAIL FROM:<" + AddressOf(fromName_) + ">" + BodyParameter(), {250});
}

std::string TCustomSmtpClient::BodyParameter() const {
    // RFC 6152: 8-bit data may only be sent to a server that offered it, announced as such.
    return eightBitMime_ && MessageHas8bitData() ? " BODY=8BITMIME" : "";
}

bool TCustomSmtpClient::MessageHas8bitData() const {
    // Header values go out as raw bytes only while 8-bit characters are allowed.
    if (!allow8bitChars_ || ownHeaders_)
        return false;
    for (const std::string* v : {&hdrFrom_, &hdrTo_, &hdrCc_, &hdrReplyTo_, &hdrReturnPath_,
                                 &hdrSubject_, &hdrSender_, &xMailer_})
        if (mime::NeedsEncoding(*v))
            return true;
    return false;
}

void TCustomSmtpClient::MailFromSize() {
    RequireReady();
    RefuseNulOrLineBreak(fromName_, "FromName");
    lastStep_ = TSmtpStep::stepMailFromSize;
    ExecuteCommand(TSmtpRequest::smtpMailFromSIZE,
                   "MAIL FROM:<" + AddressOf(fromName_) +
                       "> SIZE=" + std::to_string(measuredSize_) + BodyParameter(),
                   {250});
}

void TCustomSmtpClient::RcptTo() {
    if (rcptName_.empty())
        throw SmtpException("RcptName list is empty");
    RequireReady();
    if (!isConnected_)
        throw SmtpException("SMTP component not connected");
    // Checked as a whole so that a bad entry cannot stop the list half-way.
    RefuseBadRecipients();
    rcptIndex_ = -1;
    SendNextRcpt();
}

void TCustomSmtpClient::SendNextRcpt() {
    if (rcptIndex_ >= 0 && requestError_ != 0) {
        TSmtpRcptToErrorAction action = TSmtpRcptToErrorAction::srteAbort;
        if (OnRcptToError)
            OnRcptToError(this, static_cast<std::uint16_t>(requestError_), rcptIndex_, action);
        if (action == TSmtpRcptToErrorAction::srteAbort) {
            FinishRequest(static_cast<std::uint16_t>(requestError_));
            return;
        }
        if (action == TSmtpRcptToErrorAction::srteIgnore)
            ++rcptIndex_;
    } else {
        ++rcptIndex_;
    }
    const auto count = static_cast<std::int32_t>(rcptName_.size());
    if (rcptIndex_ >= count) {
        // The handler shortened the list: nothing is left to send.
        FinishRequest(static_cast<std::uint16_t>(requestError_));
        return;
    }
    Continuation next;
    if (rcptIndex_ < count - 1)
        next = [this] {
            SetStateSilently(TSmtpState::smtpInternalReady);
            SendNextRcpt();
        };
    lastStep_ = TSmtpStep::stepRcptTo;
    ExecuteCommand(TSmtpRequest::smtpRcptTo,
                   "RCPT TO:<" + AddressOf(rcptName_[static_cast<std::size_t>(rcptIndex_)]) + ">",
                   {250, 251}, std::move(next));
}

// --- DATA -----------------------------------------------------------------------------------

void TCustomSmtpClient::Data() {
    const bool toStream = sendMode_ == TSmtpSendMode::smtpToStream;
    if (!toStream) {
        // Refuse before the body and header are prepared, so nothing changes.
        RequireReady();
        if (!isConnected_)
            throw SmtpException("SMTP component not connected");
    }
    PrepareBody();
    BuildHeaderLines();
    lastStep_ = TSmtpStep::stepData;
    headerIndex_ = -1;
    pumpLineNumber_ = 0;
    moreLines_ = true;
    lastLineSize_ = 0;
    if (toStream) {
        DataPump();
        return;
    }
    measuring_ = false;
    ExecuteCommand(TSmtpRequest::smtpData, "DATA", {354}, [this] {
        if (requestError_ != 0)
            FinishRequest(static_cast<std::uint16_t>(requestError_));
        else
            PumpLines();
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
    RefuseNulOrLineBreak(hdrTo_, "HdrTo");
    lastStep_ = TSmtpStep::stepVrfy;
    ExecuteCommand(TSmtpRequest::smtpVrfy, "VRFY " + hdrTo_, {250});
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
                rcptName_.push_back(std::move(entry));
            ++i; // past the separator
        }
    }
}

std::string TCustomSmtpClient::ExpandXMailer() const {
    static const std::string kToken = "%VER%";
    std::string out;
    const std::string& s = xMailer_;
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
