/*
 * Brings up a private bus with a BlueZ mock on it and steers the mock by D-Bus calls over a
 * control connection. The constructor works in a fixed order: configuration file, daemon, address
 * from a pipe, connection, signal matches, then startBluez(), which needs all of these. The
 * test-facing operations lock mutex_, build a message with methodCall() and send it with call(),
 * which throws on an error reply. Signals are handled inside control_->process(), where they
 * update bluezOwned_ and methodsCalled_; the waiting loops watch these two fields and let
 * waitOnControl() pump the connection.
 */
#include "bluez_mock/MockBluez.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#ifndef MORVANE_BLUEZ_MOCK_TEMPLATE
#error "MORVANE_BLUEZ_MOCK_TEMPLATE names bluez_pinpad.py"
#endif
#ifndef MORVANE_SYSTEM_PYTHON
// Used unless the build defines another interpreter; the dbusmock module must be importable by it,
// since startBluez() runs it with "-m dbusmock".
#define MORVANE_SYSTEM_PYTHON "/usr/bin/python3"
#endif

namespace morvane::tools {

using platform::DBusConnection;
using platform::DBusMessage;
using platform::DBusProperties;

namespace {

using namespace std::chrono_literals;

// Real-time guards for the programs to come up; they are never waited for
// in full unless something is broken.
constexpr auto kStartTimeout = 30s;
// Limit for one call on the control connection. The caller's thread blocks, holding mutex_, until
// the answer or this limit.
constexpr auto kCallTimeout = 20s;

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
constexpr const char* kPinpadInterface = "com.morvane.PinpadMock";
constexpr const char* kBus = "org.bluez";

std::string makeDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvane-bluez-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null: "/tmp/morvane-bluez-XXXXXX" may become "/tmp/morvane-bluez-a1B2c3".
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        throw std::runtime_error("MockBluez: mkdtemp failed");
    }
    return name.data();
}

// A file that cannot be opened gives an empty string, so this can be used while an error message
// is being put together.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The first line that `fd` delivers before `deadline`.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        // Worked out anew for each byte, so that a slow writer cannot stretch the total wait. The
        // cast rounds down: with less than a millisecond left the wait is over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return line;
        }
        // One byte at a time, so that nothing after the newline is taken from the pipe.
        char c = 0;
        const auto n = ::read(fd, &c, 1);
        // End of file also ends the line. If the daemon exits before it has printed anything, the
        // result is empty, which the constructor reports as a failure.
        if (n <= 0 || c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

}  // namespace

MockBluez::MockBluez() : directory_(makeDirectory()) {
    const std::string config = directory_ + "/bus.conf";
    // The stream is a temporary that is closed at the end of this statement, so the whole file is
    // written before the daemon starts. With "unix:dir=" the daemon picks the socket's name
    // itself, which is why its address has to be read back.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <keep_umask/>\n"
                             "  <listen>unix:dir="
                          << directory_
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    // Close-on-exec keeps both ends out of started programs; the daemon gets the write end only as
    // descriptor 3, to which --print-address=3 refers.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("MockBluez: no pipe");
    }
    try {
        ChildProcess::Options options;
        options.logPath = directory_ + "/dbus-daemon.log";
        options.passDescriptor = fds[1];
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=3"},
            options);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    // The parent's write end must be closed by now: while it is open, the pipe never reports end
    // of file, and a daemon that died early would cost the full start timeout.
    address_ = readLine(fds[0], std::chrono::steady_clock::now() + kStartTimeout);
    ::close(fds[0]);
    if (address_.empty()) {
        throw std::runtime_error("MockBluez: dbus-daemon gave no address: " +
                                 readFile(directory_ + "/dbus-daemon.log"));
    }
    std::string failure;
    control_ = DBusConnection::open(address_, failure);
    if (!control_) {
        throw std::runtime_error("MockBluez: cannot reach the private bus: " + failure);
    }
    control_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        [this](DBusMessage& m) {
            // The signal carries the name, its old owner and its new one. ("org.bluez", ":1.5",
            // "") means that the name was given up and makes bluezOwned_ false.
            std::string name, previous, owner;
            if (m.readString(name) && m.readString(previous) && m.readString(owner)) {
                bluezOwned_ = !owner.empty();
            }
        });
    // Wakes waitForCalls.
    control_->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Mock',"
        "member='MethodCalled'",
        [this](DBusMessage&) { ++methodsCalled_; });
    startBluez();
}

// Takes things down in reverse order of dependence: the connection, the mock, then the daemon that
// serves both. The directory goes last, when both processes have been reaped and no longer write
// their logs there.
MockBluez::~MockBluez() {
    {
        std::lock_guard lock(mutex_);
        control_.reset();
    }
    mock_.reset();
    daemon_.reset();
    // With an error code remove_all reports a failed removal here instead of throwing a
    // filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string MockBluez::writeCharacteristic(const std::string& device) {
    return device + "/service0010/char0011";
}

std::string MockBluez::readCharacteristic(const std::string& device) {
    return device + "/service0010/char0013";
}

// Only builds the message; nothing is sent until it is given to call(). The caller holds mutex_.
DBusMessage MockBluez::methodCall(const std::string& path, const std::string& interface,
                                  const std::string& member) {
    return control_->methodCall(kBus, path, interface, member);
}

// Sends the message and waits for its answer. The caller holds mutex_, and the signal handlers may
// run in here, so bluezOwned_ and methodsCalled_ can differ afterwards.
DBusConnection::Result MockBluez::call(DBusMessage& message) {
    auto result = control_->call(message, kCallTimeout);
    // Signals that came meanwhile: handled now, so that none pile up.
    control_->process();
    if (result.error) {
        throw std::runtime_error("MockBluez: " + message.member() + ": " + result.error->name +
                                 " " + result.error->message + "\n" + log());
    }
    return result;
}

void MockBluez::startBluez() {
    std::lock_guard lock(mutex_);
    ChildProcess::Options options;
    // The mock is told to use the system bus, and this variable makes the private bus take that
    // place.
    options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_};
    options.logPath = directory_ + "/bluez-mock.log";
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{MORVANE_SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template",
                                 "bluez5"},
        options);

    // Wait, on the bus, for the mock to take BlueZ's name.
    bluezOwned_ = false;
    // The bus is asked once whether the name is already taken; otherwise the NameOwnerChanged
    // handler sets the flag during the loop below.
    auto hasOwner = control_->methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "NameHasOwner");
    hasOwner.appendString(kBus);
    // Not sent through call(), which would throw: an error here only means that the loop has to
    // wait for the signal.
    auto answer = control_->call(hasOwner, kCallTimeout);
    bool running = false;
    if (!answer.error && answer.reply.readBool(running) && running) {
        bluezOwned_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // A mock that fails to start is seen once a second.
    while (!bluezOwned_ && std::chrono::steady_clock::now() < deadline && mock_->running()) {
        // Returns early when something arrives on the connection, so the flag, the deadline and
        // the process are looked at again each time.
        waitOnControl(std::min(deadline, std::chrono::steady_clock::now() + 1s));
    }
    // Reached both when the time ran out and when the mock ended by itself, so the log is added to
    // tell the two apart.
    if (!bluezOwned_) {
        throw std::runtime_error("MockBluez: the bluez5 mock did not start:\n" + log());
    }

    auto addTemplate = methodCall("/", kMockInterface, "AddTemplate");
    addTemplate.appendString(MORVANE_BLUEZ_MOCK_TEMPLATE);
    addTemplate.appendDictionary({});
    call(addTemplate);
    // A newly started mock has no adapter. It is added on every start, because addPinpad(),
    // addDevice() and setPowered() refer to it by name.
    auto addAdapter = methodCall("/", "org.bluez.Mock", "AddAdapter");
    addAdapter.appendString(kAdapter);
    addAdapter.appendString("morvane-test");
    call(addAdapter);
}

// Leaves bluezOwned_ as it is; that changes when the bus's signal is handled. mock_ stays in
// place, already reaped, until startBluez() replaces it.
void MockBluez::stopBluez() {
    std::lock_guard lock(mutex_);
    mock_->kill();
}

std::string MockBluez::addPinpad(const std::string& address, const std::string& name,
                                 std::uint16_t mtu) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", kPinpadInterface, "AddPinpad");
    m.appendString(kAdapter);
    m.appendString(address);
    m.appendString(name);
    m.appendUInt16(mtu);
    auto result = call(m);
    std::string path;
    // Read as an object path, whereas addDevice() reads its answer as a plain string; the reader
    // has to fit the type that the mock method returns.
    result.reply.readObjectPath(path);
    return path;
}

std::string MockBluez::addDevice(const std::string& address, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", "org.bluez.Mock", "AddDevice");
    m.appendString(kAdapter);
    m.appendString(address);
    m.appendString(name);
    auto result = call(m);
    std::string path;
    result.reply.readString(path);
    return path;
}

void MockBluez::failNextConnect(const std::string& device, const std::string& message) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", kPinpadInterface, "FailNextConnect");
    m.appendObjectPath(device);
    m.appendString(message);
    call(m);
}

bool MockBluez::send(const std::string& characteristic, const Bytes& value) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", kPinpadInterface, "Send");
    m.appendObjectPath(characteristic);
    m.appendBytes(value);
    auto result = call(m);
    bool sent = false;
    result.reply.readBool(sent);
    return sent;
}

void MockBluez::drop(const std::string& device) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", kPinpadInterface, "Drop");
    m.appendObjectPath(device);
    call(m);
}

void MockBluez::setPowered(bool powered) {
    std::lock_guard lock(mutex_);
    auto m = methodCall("/", kPinpadInterface, "SetPowered");
    m.appendString(kAdapter);
    m.appendBool(powered);
    call(m);
}

// The lock is taken here and the counting done in callsLocked(), because waitForCalls() counts
// while it already holds the mutex, which is not recursive.
int MockBluez::calls(const std::string& path, const std::string& method) {
    std::lock_guard lock(mutex_);
    return callsLocked(path, method);
}

// True once there are at least `count` calls. It counts before it looks at the clock, so calls
// already made are found even with a zero timeout. The mutex is held throughout, so operations
// from other threads wait until this returns.
bool MockBluez::waitForCalls(const std::string& path, const std::string& method, int count,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::lock_guard lock(mutex_);
    // Each call of a mocked method is signalled (MethodCalled): count again
    // after each signal. One that came with the count's own reply counts too.
    for (;;) {
        // Taken before counting, so that no signal falls between count and wait. Say seen is 4 and
        // the count gives 1 of 2 while a signal raises methodsCalled_ to 5: the inner loop is
        // skipped and the calls are counted again.
        const auto seen = methodsCalled_;
        if (callsLocked(path, method) >= count) {
            return true;
        }
        while (methodsCalled_ == seen) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            waitOnControl(deadline);
        }
    }
}

void MockBluez::waitOnControl(std::chrono::steady_clock::time_point deadline) {
    // What sd-bus took in during a call waits in its queue, not on the
    // socket: handle it first.
    control_->process();
    auto until = deadline;
    // The connection may have a timeout of its own that is due earlier; sleeping past it would
    // delay its handling.
    if (const auto bus = control_->deadline()) {
        until = std::min(until, *bus);
    }
    // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms; rounded down it would be 0,
    // and the callers' loops would spin until the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{control_->descriptor(), control_->events(), 0};
    ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    control_->process();
}

int MockBluez::callsLocked(const std::string& path, const std::string& method) {
    auto m = methodCall(path, kMockInterface, "GetMethodCalls");
    m.appendString(method);
    auto result = call(m);
    sd_bus_message* reply = result.reply.get();
    int count = 0;
    // Each recorded call is one struct in the array. Only their number matters, so they are
    // skipped unread: with two calls, skip gives a positive result twice and then 0 at the end.
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(tav)") > 0) {
        while (sd_bus_message_skip(reply, "(tav)") > 0) {
            ++count;
        }
    }
    return count;
}

std::vector<DBusProperties> MockBluez::discoveryFilters() {
    std::lock_guard lock(mutex_);
    auto m = methodCall(kAdapterPath, kMockInterface, "GetMethodCalls");
    m.appendString("SetDiscoveryFilter");
    auto result = call(m);
    auto& reply = result.reply;
    std::vector<DBusProperties> filters;
    if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(tav)") <= 0) {
        return filters;
    }
    // A struct is entered by its contents, "tav", without the parentheses used in the array's
    // element type. At the end of the array this gives 0 and the loop ends.
    while (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_STRUCT, "tav") > 0) {
        DBusProperties filter;
        sd_bus_message_skip(reply.get(), "t");
        if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "v") > 0) {
            // Only the first argument is read. If it is not a dictionary, the filter stays empty
            // but is still added, so that positions in the result match the order of the calls.
            if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, "a{sv}") > 0) {
                reply.readProperties(filter);
                sd_bus_message_exit_container(reply.get());
            }
            // sd-bus refuses to leave a container that has unread elements, so further arguments
            // are skipped first.
            while (sd_bus_message_skip(reply.get(), "v") > 0) {
            }
            sd_bus_message_exit_container(reply.get());
        }
        sd_bus_message_exit_container(reply.get());
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Takes no lock, since call() and startBluez() use it while holding mutex_. The file is opened for
// appending, so after a restart it holds the output of the earlier mock too.
std::string MockBluez::log() const {
    return readFile(directory_ + "/bluez-mock.log");
}

}  // namespace morvane::tools
