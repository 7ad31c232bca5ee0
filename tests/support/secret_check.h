#pragma once
// Checks that printed output holds no form of a secret. The forms are the client's own list
// (smtp::SecretWireForms), which its unit test pins byte for byte.

#include "smtp/credential_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace testsupport {

inline void ExpectNoSecretForm(const std::string& text, const std::string& login,
                               const std::string& password, const std::string& token = {}) {
    for (const std::string& form : smtp::SecretWireForms(login, password, token, {}, {}))
        EXPECT_EQ(text.find(form), std::string::npos) << "\"" << form << "\" in:\n" << text;
}

} // namespace testsupport
