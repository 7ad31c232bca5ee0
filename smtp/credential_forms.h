#pragma once
// The credential messages the client sends, and the forms in which a secret can show on the
// wire: one place for the builders and for whoever must find or hide a secret in a text.

#include <string>
#include <vector>

namespace smtp {

// RFC 4616 as mail clients send it: an empty authorisation identity, then login and password.
std::string PlainMessage(const std::string& login, const std::string& password);
// The two lines after "AUTH LOGIN": the login and the password in Base64.
std::string LoginUserLine(const std::string& login);
std::string LoginPasswordLine(const std::string& password);
std::string XOAuth2Message(const std::string& login, const std::string& token);
// RFC 7628: a GS2 header naming the user, then host (when given), port (when all digits) and the
// token.
std::string OAuthBearerMessage(const std::string& login, const std::string& token,
                               const std::string& host, const std::string& port);

// Every form of the token and the password that can show in a trace: the messages' Base64 (a
// secret inside them is not aligned to Base64's groups, so only the whole message's Base64
// shows), the secret's Base64 and the secret itself; the token's forms first. Empty forms are
// left out; without a token or password, theirs are.
std::vector<std::string> SecretWireForms(const std::string& login, const std::string& password,
                                         const std::string& token, const std::string& host,
                                         const std::string& port);
// A line of an AUTH exchange as a trace shows it: "AUTH <mechanism>" keeps the mechanism and loses
// its initial response; any other line is a credential or an answer made from one.
std::string MaskedAuthLine(const std::string& line, const std::string& mask);

// `text` with every occurrence of each form, in the order given, turned into `mask`.
std::string MaskForms(std::string text, const std::vector<std::string>& forms,
                      const std::string& mask = "****");

} // namespace smtp
