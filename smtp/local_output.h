#pragma once
// The message produced without a server (local_output.cpp): counted, or written to a file.

#include "platform/file_stream.h"
#include "smtp/client_types.h"

#include <cstdint>
#include <memory>

namespace smtp {

struct LocalOutput {
    // Counting (CalcMsgSize) rather than writing; the send mode and display handler the count
    // put aside.
    bool measuring = false;
    std::int64_t measuredSize = 0;
    TSmtpSendMode savedSendMode = TSmtpSendMode::smtpToSocket;
    TSmtpDisplay savedOnDisplay;
    std::unique_ptr<platform::TStream> file;
};

} // namespace smtp
