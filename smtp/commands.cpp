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
#include "smtp/mail_address.h"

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
    commands_.smtpUtf8Offered = false;
    commands_.smtpUtf8 = false;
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
    commands_.smtpUtf8Offered = false;
    commands_.smtpUtf8 = false;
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
    commands_.smtpUtf8Offered = ehlo_.SmtpUtf8();
}

// --- envelope -------------------------------------------------------------------------------

void TCustomSmtpClient::MailFrom() {
    RequireReady();
    RefuseNulOrLineBreak(commands_.fromName, "FromName");
    const std::string from = OpenTransaction();
    lastStep_ = TSmtpStep::stepMailFrom;
    ExecuteCommand(TSmtpRequest::smtpMailFrom, "MAIL FROM:<" + from + ">" + MailParameters(),
                   {250});
}

AddressCheck TCustomSmtpClient::CheckAddresses() const {
    std::vector<std::string> addresses{AddressOf(commands_.fromName)};
    for (const std::string& r : commands_.rcptName)
        addresses.push_back(AddressOf(r));
    if (!header_.ownHeaders)
        for (const std::string* list : {&header_.from, &header_.to, &header_.cc, &header_.replyTo,
                                        &header_.returnPath, &header_.sender})
            for (const std::string& item : SplitAddressList(*list))
                addresses.push_back(AddressOf(item));
    AddressCheck check;
    bool needed = false;
    for (const std::string& a : addresses)
        needed = needed || LocalPartNeedsSmtpUtf8(a);
    // Asked for only when an address needs it: a server that relays on may bounce a message
    // that asked for SMTPUTF8 when its next hop lacks it.
    check.smtpUtf8 = needed && commands_.smtpUtf8Offered;
    for (const std::string& a : addresses) {
        const MailAddressForm form = WireMailAddress(a, check.smtpUtf8);
        if (!form.ok) {
            check.problem = form.problem;
            check.address = a;
            check.text = form.error;
            check.smtpUtf8 = false;
            break;
        }
    }
    return check;
}

std::string TCustomSmtpClient::OpenTransaction() {
    // Every address is judged before MAIL FROM goes: a refusal later would leave a transaction
    // half-way.
    commands_.addressCheck = CheckAddresses();
    if (commands_.addressCheck.problem != AddressProblem::None)
        throw SmtpException(commands_.addressCheck.text);
    commands_.smtpUtf8 = commands_.addressCheck.smtpUtf8;
    return WireMailAddress(AddressOf(commands_.fromName), commands_.smtpUtf8).wire;
}

std::string TCustomSmtpClient::MailParameters() const {
    return BodyParameter() + (commands_.smtpUtf8 ? " SMTPUTF8" : "");
}

std::string TCustomSmtpClient::BodyParameter() const {
    // RFC 6152: 8-bit data may only be sent to a server that offered it, announced as such.
    return commands_.eightBitMime && MessageHas8bitData() ? " BODY=8BITMIME" : "";
}

bool TCustomSmtpClient::MessageHas8bitData() const {
    // The header's addresses go out in UTF-8 whatever the charset settings say.
    if (commands_.smtpUtf8 && !header_.ownHeaders)
        return true;
    // Header values go out as raw bytes only while 8-bit characters are allowed.
    if (!text_.allow8bitChars || header_.ownHeaders)
        return false;
    for (const std::string* v : {&header_.subject, &header_.xMailer})
        if (mime::NeedsEncoding(*v))
            return true;
    // An address list counts by its display names and the addresses as they go out: a domain
    // typed in Cyrillic goes as its A-label.
    for (const std::string* list : {&header_.from, &header_.to, &header_.cc, &header_.replyTo,
                                    &header_.returnPath, &header_.sender})
        for (const std::string& item : SplitAddressList(*list)) {
            std::string name, address;
            SplitAddress(item, name, address);
            const MailAddressForm form = WireMailAddress(address, false);
            if (mime::NeedsEncoding(name) || mime::NeedsEncoding(form.ok ? form.wire : address))
                return true;
        }
    return false;
}

void TCustomSmtpClient::MailFromSize() {
    RequireReady();
    RefuseNulOrLineBreak(commands_.fromName, "FromName");
    const std::string from = OpenTransaction();
    lastStep_ = TSmtpStep::stepMailFromSize;
    ExecuteCommand(TSmtpRequest::smtpMailFromSIZE,
                   "MAIL FROM:<" + from + "> SIZE=" + std::to_string(output_.measuredSize) +
                       MailParameters(),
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
    for (const std::string& r : commands_.rcptName)
        if (const MailAddressForm form = WireMailAddress(AddressOf(r), commands_.smtpUtf8);
            !form.ok)
            throw SmtpException(form.error);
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
        "RCPT TO:<" +
            WireMailAddress(
                AddressOf(commands_.rcptName[static_cast<std::size_t>(commands_.rcptIndex)]),
                commands_.smtpUtf8)
                .wire +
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

std::vector<std::string> TCustomSmtpClient::SplitAddressList(const std::string& s) {
    std::vector<std::string> entries;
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
            entries.push_back(std::move(entry));
        ++i; // past the separator
    }
    return entries;
}

void TCustomSmtpClient::AddRecipients(const std::string& to, const std::string& cc,
                                      const std::string& bcc) {
    for (const std::string* list : {&to, &cc, &bcc})
        for (std::string& entry : SplitAddressList(*list))
            commands_.rcptName.push_back(std::move(entry));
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
