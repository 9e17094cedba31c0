#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "morvane/platform/bluetooth/DBusMessage.h"

namespace morvane::platform {

// One connection to a D-Bus bus through sd-bus, for a thread that runs its
// own poll loop: poll descriptor() for events() until deadline(), then
// process(). Replies and signals reach their handlers inside process(). Not
// thread-safe (sd-bus is not): one thread uses it at a time.
class DBusConnection {
  public:
    // The system bus when `address` is empty (DBUS_SYSTEM_BUS_ADDRESS, else
    // the standard socket), else the bus at `address`. None, with the reason
    // in `failure`, when it cannot be reached.
    static std::unique_ptr<DBusConnection> open(const std::string& address, std::string& failure);
    // Flushes what is queued and closes. Pending handlers are dropped
    // without a call.
    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    sd_bus* bus() const { return bus_; }
    // Whether the connection still stands.
    bool isOpen() const;

    DBusMessage methodCall(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& member);

    // Waits for the reply: the reply, or the error (also a local failure or
    // the timeout, as org.freedesktop.DBus.Error.NoReply). Signals (but a
    // fault's) reach the calling thread when the wait is over.
    struct Result {
        DBusMessage reply;
        std::optional<DBusError> error;
    };
    Result call(DBusMessage& call, std::chrono::microseconds timeout);

    // Sends `call`; `handler` later gets the reply or the error, inside
    // process(). False when it could not be sent (the handler is dropped).
    using ReplyHandler = std::function<void(Result& result)>;
    bool callAsync(DBusMessage& call, std::chrono::microseconds timeout, ReplyHandler handler);
    // Sends a call whose reply nobody waits for.
    bool send(DBusMessage& call);

    // Calls `handler` with every signal that the match rule selects, for the
    // life of the connection. Waits for the bus to confirm the rule.
    using SignalHandler = std::function<void(DBusMessage& signal)>;
    bool addMatch(const std::string& rule, SignalHandler handler);

    int descriptor() const;
    short events() const;
    // When process() must run at the latest (CLOCK_MONOTONIC), if ever.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;
    // Handles everything that waits. False once the connection is lost.
    bool process();
    // Writes out everything queued.
    void flush();

  private:
    explicit DBusConnection(sd_bus* bus) : bus_(bus) {}
    static int onReply(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);

    sd_bus* bus_;
    std::map<std::uint64_t, ReplyHandler> pending_;
    // Stable addresses: each slot's userdata points at its element.
    std::list<SignalHandler> signalHandlers_;
};

}  // namespace morvane::platform
