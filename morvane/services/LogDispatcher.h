#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvane/Export.h"

namespace morvane {

// Uploads the host application's log file, "transaction_log.txt" in its
// Documents folder (platform::HostApplication::documentsDirectory()), to the
// provider's log collector over a WebSocket link of its own:
// <log-socket base><vendor identifier>, one text message "LOG", the size
// field (the text's characters plus 3, at least four digits), "||" and the
// file's text.
//
// When the collector acknowledges with a binary "LOG0" on that link, exactly
// the text that was sent is erased: lines the host appended meanwhile stay
// (the rest is rewritten atomically, under an exclusive flock of the file
// from the read to the rename, so that a host appending under the same lock
// loses nothing; a file that no longer begins with the sent text is left
// alone). The kit then closes the link with 1000; without an
// acknowledgement it closes it after 60 s, and the file stays; a link that
// ends in any other way without "LOG0" ends the upload at once. One upload
// at a time: a dispatchLog while one is under way only writes a line.
//
// Nothing reaches the host but log lines (and two standard-output lines);
// the file's text reaches no log line.
//
// Threads: every member may be called from any thread. dispatchLog runs on
// the caller's thread (it reads the file there) and returns without
// waiting; the acknowledgement and the erase run on the main run loop (so
// it must run for the file to be trimmed), the 60 s time-out on a global
// queue. The instance lives for the whole process and keeps the upload in
// flight itself.
class MORVANE_EXPORT LogDispatcher {
  public:
    static constexpr const char* LOG_FILE_NAME = "transaction_log.txt";
    static constexpr std::chrono::seconds ACKNOWLEDGEMENT_TIMEOUT{60};

    static LogDispatcher& sharedInstance();

    virtual ~LogDispatcher();
    LogDispatcher(const LogDispatcher&) = delete;
    LogDispatcher& operator=(const LogDispatcher&) = delete;

    // The log file in the Documents folder as the host application's
    // information names it now.
    std::string logFilePath() const;

    // What a message of the log link does: writes "onMessage: " and the
    // text. Only the link of an upload in flight acknowledges it; a call
    // from elsewhere erases nothing.
    virtual void onMessage(const std::string& response);
    // Write "retryConnection" and "connectionError"; nothing else.
    virtual void retryConnection();
    virtual void connectionError();
    // Removes the whole log file.
    virtual void eraseLog();
    // Starts an upload of the log file when there is one, it is UTF-8 text,
    // the host device has a vendor identifier and no upload is under way.
    virtual void dispatchLog();

    // Tests: where the vendor identifier comes from (HostApplication's
    // unless another source is installed; an empty function restores it).
    using VendorIdentifierSource = std::function<std::optional<std::string>()>;
    static void setVendorIdentifierSource(VendorIdentifierSource source);

  private:
    LogDispatcher();

    struct MORVANE_NO_EXPORT State;
    struct MORVANE_NO_EXPORT Upload;
    class MORVANE_NO_EXPORT Link;
    std::shared_ptr<State> state_;
};

}  // namespace morvane
