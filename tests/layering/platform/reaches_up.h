#pragma once
// A platform header that reaches up into the client: the check must name it.
#include "smtp/client_core.h"
