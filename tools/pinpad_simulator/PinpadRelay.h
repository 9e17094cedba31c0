#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "morvane/platform/core/Bytes.h"
#include "pinpad_simulator/PinpadSimulator.h"

namespace morvane::tools {

// A PinpadSimulator on a socket pair whose line a thread of its own carries
// to a Bluetooth LE peripheral and back: what the peripheral is written goes
// to the pinpad as it stands (toPinpad); what the pinpad sends is handed to
// deliver() in values of at most `valueLength` bytes, as a link with a small
// MTU splits them. A subclass may have the thread watch one more descriptor
// (a bus connection).
//
// A subclass calls start() once it is ready and stop() first thing in its
// destructor.
class PinpadRelay {
  public:
    explicit PinpadRelay(std::size_t valueLength);
    virtual ~PinpadRelay();
    PinpadRelay(const PinpadRelay&) = delete;
    PinpadRelay& operator=(const PinpadRelay&) = delete;

    PinpadSimulator& pinpad() { return *pinpad_; }

    // The pinpad has answered everything written to it and every byte it
    // sent has been handed on.
    bool isQuiet() const;

  protected:
    struct Watch {
        int descriptor = -1;
        short events = 0;
        std::optional<std::chrono::steady_clock::time_point> deadline{};
    };

    void start();
    void stop();
    // Writes `data` to the pinpad's line. Any thread.
    void toPinpad(const Bytes& data);

    // One value of what the pinpad sent, on the relay's thread.
    virtual void deliver(const Bytes& value) = 0;
    // The descriptor to watch beside the line, asked before each wait.
    virtual Watch extraWatch() { return {}; }
    // After each wait, on the relay's thread: false ends the thread.
    virtual bool onWoken() { return true; }

  private:
    void run();

    std::unique_ptr<PinpadSimulator> pinpad_;
    const std::size_t valueLength_;
    const int wakeFd_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool forwarding_ = false;
    std::thread thread_;
};

}  // namespace morvane::tools
