#pragma once
// Where the message data pump (data_pump.cpp) stands in the message it sends.

#include <cstddef>
#include <string>

namespace smtp {

struct PumpState {
    // The header line last sent (-1: none yet), the body line number, and whether the body
    // source has more.
    int headerIndex = -1;
    int lineNumber = 0;
    bool moreLines = true;
    // The size of the line just produced, as the server gets it.
    int lastLineSize = 0;
    // The line being sent, and its local copy when that differs; reused from line to line.
    std::string wireLine, fileLine;
    // "> " + the line, for OnDisplay.
    std::string displayLine;
    // Set by DataPump when its line went to the socket.
    bool lineSent = false;
    // From the 354 until "." is written: a reply now answers nothing the client sent.
    bool running = false;
    // "." has been written: the reply now due is the message's.
    bool ended = false;
};

// What a body source produced besides the line in its buffer: that many bytes at the start of
// the buffer came from one of our encoders, need no stuffing and have CR LF as their only breaks,
// so they go out as they are (0: an ordinary line).
using ReadyBytes = std::size_t;

} // namespace smtp
