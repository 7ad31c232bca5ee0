#pragma once
// Authentication must not know the network that carries it; the encodings below it it may use.
#include "mime/encodings.h"
#include "net/proxy_tunnel.h"
