/*
 * Wraps an sd-bus connection so that blocking calls, asynchronous calls and signal matches share
 * one bus and one thread. Asynchronous replies and signals arrive as C callbacks inside process(),
 * which recover their C++ handler from the userdata pointer: the connection itself for replies, a
 * list element for signals. pending_ ties each outstanding call to its handler by cookie.
 */
#include "morvane/platform/bluetooth/DBusConnection.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::platform {

namespace {

// Takes an errno of either sign, since sd-bus returns it negated: -13 and 13 both give the text
// for EACCES.
std::string errnoText(int r) {
    return std::strerror(r < 0 ? -r : r);
}

// Prefers the name and text that sd-bus filled in; when no name was set, builds a generic error
// from the return code.
DBusError errorOf(const sd_bus_error& e, int r) {
    if (e.name) {
        return {e.name, e.message ? e.message : ""};
    }
    return {"org.freedesktop.DBus.Error.Failed", errnoText(r)};
}

}  // namespace

std::unique_ptr<DBusConnection> DBusConnection::open(const std::string& address,
                                                     std::string& failure) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system_with_description(&bus, "morvane");
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) {
            r = sd_bus_set_address(bus, address.c_str());
        }
        // Makes the connection register with the bus daemon rather than talk to a bare peer. Like
        // the address, it has to be set before sd_bus_start().
        if (r >= 0) {
            r = sd_bus_set_bus_client(bus, 1);
        }
        if (r >= 0) {
            r = sd_bus_set_description(bus, "morvane");
        }
        if (r >= 0) {
            r = sd_bus_start(bus);
        }
    }
    if (r < 0) {
        failure = errnoText(r);
        // Drops the half-configured bus; if none was allocated, the pointer is still null and
        // unref does nothing.
        sd_bus_unref(bus);
        return nullptr;
    }
    return std::unique_ptr<DBusConnection>(new DBusConnection(bus));
}

DBusConnection::~DBusConnection() {
    // Runs before the members are destroyed, so the bus lets go of its callbacks while pending_
    // and signalHandlers_ still exist.
    sd_bus_flush_close_unref(bus_);
}

bool DBusConnection::isOpen() const {
    return sd_bus_is_open(bus_) > 0;
}

DBusMessage DBusConnection::methodCall(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& member) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(),
                                       interface.c_str(), member.c_str()) < 0) {
        return {};
    }
    return DBusMessage::adopt(m);
}

DBusConnection::Result DBusConnection::call(DBusMessage& call, std::chrono::microseconds timeout) {
    Result result;
    if (!call) {
        result.error = DBusError{"org.freedesktop.DBus.Error.NoMemory", "no message"};
        return result;
    }
    // SD_BUS_ERROR_NULL, without its C compound literal: every field zero.
    sd_bus_error e{};
    sd_bus_message* reply = nullptr;
    // sd_bus_call gives up its wait with EINTR at any signal this thread
    // takes (poll is never restarted), though the call is under way and its
    // answer still comes: the asynchronous signals are held back during the
    // call and taken when it returns. Those of a fault cannot be held back.
    sigset_t held;
    // The caller's own mask is restored afterwards, so signals it had already blocked stay
    // blocked.
    sigset_t previous;
    ::sigfillset(&held);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        ::sigdelset(&held, fault);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    // A timeout of 0 selects sd-bus's default. Other messages that arrive during the wait are
    // queued and dispatched by a later process().
    const int r =
        sd_bus_call(bus_, call.get(), static_cast<std::uint64_t>(timeout.count()), &e, &reply);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (r < 0) {
        result.error = errorOf(e, r);
    }
    // On failure the reply pointer is still null, which gives an empty message. The error's
    // strings were copied above, so freeing it next is fine.
    result.reply = DBusMessage::adopt(reply);
    sd_bus_error_free(&e);
    return result;
}

bool DBusConnection::callAsync(DBusMessage& call, std::chrono::microseconds timeout,
                               ReplyHandler handler) {
    if (!call) {
        return false;
    }
    // A floating slot: the bus frees it with the reply. The handler is
    // found again by the call's cookie, which the reply carries.
    if (sd_bus_call_async(bus_, nullptr, call.get(), &DBusConnection::onReply, this,
                          static_cast<std::uint64_t>(timeout.count())) < 0) {
        return false;
    }
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_cookie(call.get(), &cookie) < 0) {
        return false;
    }
    // Registering after the send is soon enough: a reply is dispatched only from process(), on
    // this same thread.
    pending_[cookie] = std::move(handler);
    return true;
}

bool DBusConnection::send(DBusMessage& call) {
    if (!call) {
        return false;
    }
    // Marks the message as needing no answer, so the receiver may leave out its reply.
    sd_bus_message_set_expect_reply(call.get(), 0);
    return sd_bus_send(bus_, call.get(), nullptr) >= 0;
}

int DBusConnection::onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DBusConnection*>(userdata);
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(message, &cookie) < 0) {
        return 0;
    }
    const auto it = self->pending_.find(cookie);
    if (it == self->pending_.end()) {
        return 0;
    }
    // Moved out and erased before it runs, so the handler may itself start calls and change
    // pending_.
    ReplyHandler handler = std::move(it->second);
    self->pending_.erase(it);
    Result result;
    // sd-bus only lends the message to the callback, hence a new reference. A timeout also arrives
    // here, as an error reply made by sd-bus; unlike in call(), the reply is then kept beside the
    // error.
    result.reply = DBusMessage(message);
    result.error = result.reply.error();
    if (handler) {
        handler(result);
    }
    return 0;
}

bool DBusConnection::addMatch(const std::string& rule, SignalHandler handler) {
    // Stored first because the slot needs the element's final address as userdata; taken out again
    // if the match cannot be added.
    signalHandlers_.push_back(std::move(handler));
    if (sd_bus_add_match(bus_, nullptr, rule.c_str(), &DBusConnection::onSignal,
                         &signalHandlers_.back()) < 0) {
        signalHandlers_.pop_back();
        return false;
    }
    return true;
}

int DBusConnection::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* handler = static_cast<SignalHandler*>(userdata);
    DBusMessage signal(message);
    (*handler)(signal);
    return 0;
}

int DBusConnection::descriptor() const {
    return sd_bus_get_fd(bus_);
}

short DBusConnection::events() const {
    const int e = sd_bus_get_events(bus_);
    // On failure no events are asked for; poll() still reports hang-ups and errors.
    return static_cast<short>(e < 0 ? 0 : e);
}

std::optional<std::chrono::steady_clock::time_point> DBusConnection::deadline() const {
    std::uint64_t usec = 0;
    // UINT64_MAX means that no timeout is pending. A value of 0 asks for immediate processing and
    // becomes a time point already past.
    if (sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) {
        return std::nullopt;
    }
    // sd-bus counts CLOCK_MONOTONIC, as steady_clock does on Linux.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(usec));
}

bool DBusConnection::process() {
    int r = 0;
    // One sd_bus_process() call does a single step of work, so it is repeated until it returns 0
    // (nothing left) or a negative error.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    return r >= 0 && isOpen();
}

void DBusConnection::flush() {
    sd_bus_flush(bus_);
}

}  // namespace morvane::platform
