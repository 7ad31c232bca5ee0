#pragma once
// Mail addresses as the envelope and the header carry them: an ASCII address as it is; a
// non-ASCII domain as its A-label, or in UTF-8 when the session uses SMTPUTF8 (RFC 6531, 6532);
// a non-ASCII local part only with SMTPUTF8, in NFC. Domains convert through net::ToAsciiDomain.

#include <cstdint>
#include <string>
#include <string_view>

namespace smtp {

// The local part and domain of an address ("local@domain"), split at its last "@"; no "@"
// gives the whole text as the local part and an empty domain.
struct MailAddressParts {
    std::string_view local;
    std::string_view domain;
    bool hasAt = false;
};
MailAddressParts SplitMailAddress(std::string_view address);

// True when the local part holds a byte above 0x7F: only SMTPUTF8 can carry it.
bool LocalPartNeedsSmtpUtf8(std::string_view address);

// What stops an address from going out.
enum class AddressProblem : std::uint8_t {
    None,
    InvalidDomain, // the domain does not convert (bad label, disallowed code point, empty label)
    InvalidText,   // the local part is not valid UTF-8
    NeedsSmtpUtf8, // the local part is not ASCII and the session does not use SMTPUTF8
};

struct MailAddressForm {
    bool ok = false;
    std::string wire;  // the address as it goes out
    std::string error; // why it cannot go, naming the address; empty when ok
    AddressProblem problem = AddressProblem::None;
};

// The address as a session with or without SMTPUTF8 sends it. Without: an ASCII local part and
// the domain as its A-label (a non-ASCII local part is refused). With: the local part in NFC and
// a non-ASCII domain as its U-label (NFC, as UTS #46 maps it). An ASCII domain is left as typed.
MailAddressForm WireMailAddress(std::string_view address, bool smtpUtf8);

// The verdict on all of a transaction's addresses (sender, recipients, header addresses).
struct AddressCheck {
    AddressProblem problem = AddressProblem::None;
    std::string address; // the first address at fault, as typed
    std::string text;    // English text naming it (and the missing extension)
    // The transaction asks for SMTPUTF8: an address needs it and the server offers it.
    bool smtpUtf8 = false;
};

} // namespace smtp
