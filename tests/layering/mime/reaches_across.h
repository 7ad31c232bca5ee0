#pragma once
// Encodings must know neither the network nor the authentication built on them.
#include "net/wsocket.h"
#include "sasl/digests.h"
