#pragma once
// Fixture: a declaration ahead of another folder's class passes; code in another folder's
// namespace does not.
namespace sasl {
class ScramClient;
}

namespace platform {
int Borrowed();
} // namespace platform

namespace net {
int Own();
} // namespace net
