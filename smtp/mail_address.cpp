/*
 * Turns a mail address into the form it takes on the wire. An all-ASCII address passes unchanged.
 * Otherwise the address is split at its last "@": a non-ASCII domain goes through net's IDNA
 * conversion, and a non-ASCII local part is accepted only when SMTPUTF8 is in use, then normalized
 * to NFC. Failures come back as a MailAddressForm with ok false, a problem kind and a readable
 * error, not as exceptions.
 */
#include "smtp/mail_address.h"

#include "net/idna.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace smtp {

namespace {

// NFC of UTF-8 text; false when the text is not valid UTF-8.
bool ToNfc(std::string_view text, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Checked first: fromUTF8 would quietly turn a bad byte into U+FFFD.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return false;
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return false;
    const icu::UnicodeString normal =
        nfc->normalize(icu::UnicodeString::fromUTF8(
                           icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                       status);
    if (U_FAILURE(status))
        return false;
    out.clear();
    normal.toUTF8String(out);
    return true;
}

std::string Named(std::string_view address) {
    return "<" + std::string(address) + ">";
}

// The reason of a refused domain without net's own "Invalid host name ..." lead.
std::string DomainReason(std::string_view domain, const std::string& error) {
    const std::string lead = "Invalid host name \"" + std::string(domain) + "\": ";
    // Example: error 'Invalid host name "x": R' for domain x gives just "R"; an error with any
    // other lead is kept whole.
    return error.starts_with(lead) ? error.substr(lead.size()) : error;
}

} // namespace

MailAddressParts SplitMailAddress(std::string_view address) {
    MailAddressParts p;
    // The last "@" splits, so "a@b@c" gives local "a@b" and domain "c"; with no "@" the whole text
    // is the local part, the domain is empty and hasAt stays false.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) {
        p.local = address;
        return p;
    }
    p.local = address.substr(0, at);
    p.domain = address.substr(at + 1);
    p.hasAt = true;
    return p;
}

bool LocalPartNeedsSmtpUtf8(std::string_view address) {
    return !net::IsAscii(SplitMailAddress(address).local);
}

MailAddressForm WireMailAddress(std::string_view address, bool smtpUtf8) {
    MailAddressForm r;
    // ASCII addresses go out exactly as given, with no check of their domain.
    if (net::IsAscii(address)) {
        r.ok = true;
        r.wire = std::string(address);
        return r;
    }
    const MailAddressParts parts = SplitMailAddress(address);
    std::string domain(parts.domain);
    if (!net::IsAscii(parts.domain)) {
        const net::IdnaResult idna = net::ToAsciiDomain(parts.domain);
        if (!idna.ok) {
            r.problem = AddressProblem::InvalidDomain;
            r.error = "Invalid domain in the address " + Named(address) + ": " +
                      DomainReason(parts.domain, idna.error);
            return r;
        }
        // In UTF-8 the domain goes as the U-label of its A-label: the one spelling UTS #46 maps
        // every typed form to (lower case, NFC).
        domain = smtpUtf8 ? net::ToUnicodeDomain(idna.ascii) : idna.ascii;
    }
    std::string local(parts.local);
    if (!net::IsAscii(parts.local)) {
        if (!smtpUtf8) {
            r.problem = AddressProblem::NeedsSmtpUtf8;
            r.error = "The address " + Named(address) +
                      " needs the SMTPUTF8 extension (its local part is not ASCII), which the "
                      "server does not offer";
            return r;
        }
        // NFC makes differently composed spellings of one local part go out identically.
        if (!ToNfc(parts.local, local)) {
            r.problem = AddressProblem::InvalidText;
            r.error = "The address " + Named(address) + " is not valid UTF-8";
            return r;
        }
    }
    r.ok = true;
    // Without "@" only the local part is written.
    r.wire = parts.hasAt ? local + "@" + domain : local;
    return r;
}

} // namespace smtp
