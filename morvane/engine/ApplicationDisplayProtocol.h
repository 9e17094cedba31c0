#pragma once

#include <string>

#include "morvane/Export.h"
#include "morvane/engine/TerminalMessageType.h"

namespace morvane {

// The host's display listener: every text for people that an operation
// produces, with its display code (TerminalMessageType). Set it on the
// payment or void object (setApplicationDisplayListener) before the
// operation starts.
//
// Threads: each call comes synchronously on the thread of the event that
// causes it, and the kit waits for it to return:
// - the texts of an operation's set-up (connecting, 21; "Sincronizando...",
//   19; the PIX request texts, 32; a PIX return's refused input, 34): on
//   the operation's background queue;
// - the texts that the server's messages cause (the pinpad relay's texts,
//   the server's display messages, the PIX payment code, 28; the results):
//   on the main run loop;
// - every end text (below), also one after a failure or a cancel of the
//   set-up: on the main run loop;
// - "Reconectando <n>" (24), for a link that failed in transport: on that
//   link's worker thread (the WebSocket client's), never once the
//   operation has its outcome (a PIX charge or PIX return shows
//   "Reconectando 1" and does not reconnect); once the six attempts are
//   spent, only the end text follows;
// - openTerminalConnection and openTerminalProtocolChannel, when the host
//   calls them itself: on its thread.
// Calls for one operation may therefore overlap on two threads (a
// reconnect text while the main run loop shows a relay text). Any number of
// calls per operation, none of them an outcome; texts still come after the
// outcome (the result texts, "Erro de conexão", "CONEXÃO LIBERADA"), but
// after the host's cancel only the end text: the server's texts
// and a PIX payment code that it still sends are not shown.
//
// The end signal: every outcome is followed by exactly one end text, the
// operation's last call, once the outcome's call has returned: "CONEXÃO
// LIBERADA" (35) when the server ended the session ("END") or after the
// host's cancel of a charge still being set up; "Erro de conexão" (15) when
// the session's link ended otherwise (a close of any code, a lost link, the
// reconnects given up; a reconnect that succeeds shows neither) or after a
// failure of the set-up. A call refused at the call and a PIX return whose
// input was refused (34) have no outcome and no end text.
// It comes once, and nothing more comes from that operation after it, its
// outcome included: where the session's end brings the outcome (an END
// before the result, a close, the give-up after the reconnects), the order
// is the pinpad's clean-up, the outcome call, then the end text; an end
// that comes while the host's cancel closes the pinpad shows its text once
// the cancel's paymentAborted has returned. The object
// may be released then (see PeluTerminalTransaction). A session released
// before its end shows nothing more from its release on, neither end text
// included, also when released from inside a listener call: the rest of
// that event's texts do not come either; nor does a set-up's end text once
// the object is gone or its next operation has started.
//
// Ownership: the payment or void object holds the listener strongly, and
// so does the server session of each operation (a copy taken when the
// session is created, let go of when it is released). No kit lock is held
// during a call: the listener may call the payment object from inside it
// (on destroying the object there, see PeluTerminalTransaction).
class MORVANE_EXPORT ApplicationDisplayProtocol {
  public:
    virtual ~ApplicationDisplayProtocol() = default;
    // `text` to show, as the kit or the server wrote it (the server's texts
    // are passed on unchanged); `messageCode` says which situation it
    // belongs to.
    virtual void showMessage(const std::string& text, TerminalMessageType messageCode) = 0;
    // Only for the server's two-text display message: its two texts, with
    // the server's display code; on the main run loop.
    virtual void showMessage(const std::string& text, TerminalMessageType messageCode,
                             const std::string& secondText) = 0;
};

}  // namespace morvane
