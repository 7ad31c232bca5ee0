#pragma once
// Standing on the layers below is allowed.
#include "mime/encodings.h"
#include "net/wsocket.h"
#include "platform/clock.h"
#include "sasl/scram.h"
