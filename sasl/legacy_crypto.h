#pragma once
// Built-in MD4 and DES, used when the crypto library cannot supply its legacy algorithms.

#include "sasl/digest_types.h"

#include <string_view>

namespace sasl::builtin {

Md4Digest Md4(std::string_view data);
DesBlock DesEncryptBlock(const DesBlock& key, const DesBlock& block);

} // namespace sasl::builtin
