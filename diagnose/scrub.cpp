/*
 * Masks each wire form of the secrets, as listed by smtp::SecretWireForms from the login,
 * password, token, host and port, with smtp::MaskForms.
 */
#include "diagnose/scrub.h"

#include "smtp/credential_forms.h"

namespace diagnose {

std::string Scrub(const std::string& text, const std::string& login, const std::string& password,
                  const std::string& token, const std::string& host, const std::string& port) {
    return smtp::MaskForms(text, smtp::SecretWireForms(login, password, token, host, port));
}

} // namespace diagnose
