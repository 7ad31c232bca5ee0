#pragma once
// Encodings must not know the network.
#include "net/wsocket.h"
