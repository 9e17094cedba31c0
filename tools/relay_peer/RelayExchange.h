#pragma once

namespace morvane::tools {

// The exchange that the relay benchmark measures, shared by the benchmark
// and its far side (tools/relay_peer).
struct RelayExchange {
    // The server's message: a synchronous pinpad command (the pinpad's
    // information), which the kit relays unchanged.
    static constexpr const char* command = "GIN00200";
    // The pinpad's answer frame body; the kit's reply is the status byte 0
    // and the answer without its 9-character header.
    static constexpr const char* answer = "GIN000018ACME PINPAD 1.0.00";
    // The request path of the plain WebSocket client that echoes the
    // server's message (the kit's session has a path of its own).
    static constexpr const char* echoPath = "/echo";
    // The benchmark's cues, one line each, and the peer's answer to each
    // once the reply is in: the cue again, or "failed <what>".
    static constexpr const char* kitCue = "kit";
    static constexpr const char* echoCue = "echo";
};

}  // namespace morvane::tools
