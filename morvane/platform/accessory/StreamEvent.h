#pragma once

namespace morvane::platform {

// What an accessory stream reports to its session's event handler.
enum class StreamEvent : unsigned {
    None = 0,
    OpenCompleted = 1,
    // The input stream has bytes waiting (reported again only after a read).
    HasBytesAvailable = 2,
    // The output stream can take bytes again after a write that did not
    // take everything (and once after the session opened).
    HasSpaceAvailable = 4,
    ErrorOccurred = 8,
    // The other side hung up or the stream reached its end.
    EndEncountered = 16,
};

}  // namespace morvane::platform
