// The BlueZ central on BlueZ messages built from the input with sd-bus. The
// process starts a private D-Bus daemon once, and on it a stand-in for
// BlueZ that owns "org.bluez"; the central (BluezCentral, on its own thread,
// with adapter hci0) talks to it as to BlueZ. Each input, from a powered
// adapter and a scan that runs:
// - the stand-in sends InterfacesAdded, InterfacesRemoved and
//   PropertiesChanged signals with BlueZ's interfaces and properties (values
//   of their usual types or of others), or those signals with bodies of any
//   types, and answers a new GetManagedObjects with objects of the input
//   (it leaves the bus and comes back for that);
// - the layer's requests reach the central (scan, connect, the GATT
//   discoveries, reads, writes, notifications) for paths of the input, and
//   the stand-in answers BlueZ's methods with the input's replies or errors;
// - last, the stand-in leaves and comes back with only the powered adapter:
//   the central must report PoweredOn again, which also shows it handled
//   everything before.
// Checked: no crash, no hang; every peripheral the central reports is named
// by a valid object path, a discovered one by the path of a device the
// input declared, others by a path the layer asked for; the advertisement
// data have their documented types.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DBusBuilder.h"
#include "FuzzSupport.h"
#include "bluez_mock/ChildProcess.h"
#include "morvane/platform/bluetooth/BluetoothBackend.h"
#include "morvane/platform/bluetooth/BluezCentral.h"

namespace morvane::fuzz {
namespace {

using namespace std::chrono_literals;
using platform::BluetoothUUID;
using platform::CentralManagerState;
using SteadyClock = std::chrono::steady_clock;

// A real-time guard against a hang; a round trip through the daemon takes
// well under a millisecond.
constexpr auto kGuard = 10s;
constexpr std::size_t kMaxOperations = 24;
// The D-Bus daemon refuses messages whose containers nest deeper (its limit
// is 32 levels of arrays and 32 of structs, variants counted too).
constexpr std::size_t kBusDepth = 32;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kDevice = "org.bluez.Device1";
// The pinpad BlueZ always lists (one of the builder's usual paths).
constexpr const char* kPinpad = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kPinpadService = "49535343-fe7d-4ae5-8fa9-9fafd205e455";

// What the central reported.
struct Event {
    std::string what;
    std::string peripheral;
    std::optional<std::string> name;
    platform::AdvertisementData data;
    int rssi = 0;
    CentralManagerState state = CentralManagerState::Unknown;
    std::vector<std::string> handles;
};

// Records the central's reports and wakes the fuzz thread's poll for each.
class Recorder : public platform::CentralEvents {
  public:
    Recorder() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        expect(wakeFd_ >= 0, "an eventfd");
    }
    ~Recorder() override { ::close(wakeFd_); }

    int wakeFd() const { return wakeFd_; }

    // How many reports came so far.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return taken_ + events_.size();
    }
    // The reports not taken before.
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        std::vector<Event> events(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.end()));
        taken_ += events_.size();
        events_.clear();
        return events;
    }
    // The state reported last.
    CentralManagerState lastState() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Whether another state than PoweredOn was reported from the report
    // number `first` on (none of them taken yet).
    bool leftPoweredOnSince(std::size_t first) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = first > taken_ ? first - taken_ : 0; i < events_.size(); ++i) {
            if (events_[i].what == "state" && events_[i].state != CentralManagerState::PoweredOn) {
                return true;
            }
        }
        return false;
    }
    // Whether PoweredOn was reported from the report number `first` on (none
    // of them taken yet).
    bool poweredOnSince(std::size_t first) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = first > taken_ ? first - taken_ : 0; i < events_.size(); ++i) {
            if (events_[i].what == "state" && events_[i].state == CentralManagerState::PoweredOn) {
                return true;
            }
        }
        return false;
    }

    void stateChanged(CentralManagerState state) override {
        add({.what = "state", .state = state});
    }
    void peripheralDiscovered(const std::string& id, const std::optional<std::string>& name,
                              const platform::AdvertisementData& data, int rssi) override {
        add({.what = "discovered", .peripheral = id, .name = name, .data = data, .rssi = rssi});
    }
    void peripheralNameChanged(const std::string& id,
                               const std::optional<std::string>& name) override {
        add({.what = "name", .peripheral = id, .name = name});
    }
    void peripheralConnected(const std::string& id) override {
        add({.what = "connected", .peripheral = id});
    }
    void peripheralFailedToConnect(const std::string& id, const platform::Error&) override {
        add({.what = "failedToConnect", .peripheral = id});
    }
    void peripheralDisconnected(const std::string& id,
                                const std::optional<platform::Error>&) override {
        add({.what = "disconnected", .peripheral = id});
    }
    void servicesDiscovered(const std::string& id, const std::vector<platform::ServiceInfo>& s,
                            const std::optional<platform::Error>&) override {
        Event e{.what = "services", .peripheral = id};
        for (const auto& service : s) {
            e.handles.push_back(service.handle);
        }
        add(std::move(e));
    }
    void characteristicsDiscovered(const std::string& id, const std::string& service,
                                   const std::vector<platform::CharacteristicInfo>& c,
                                   const std::optional<platform::Error>&) override {
        Event e{.what = "characteristics", .peripheral = id, .handles = {service}};
        for (const auto& characteristic : c) {
            e.handles.push_back(characteristic.handle);
        }
        add(std::move(e));
    }
    void descriptorsDiscovered(const std::string& id, const std::string& characteristic,
                               const std::vector<platform::DescriptorInfo>& d,
                               const std::optional<platform::Error>&) override {
        Event e{.what = "descriptors", .peripheral = id, .handles = {characteristic}};
        for (const auto& descriptor : d) {
            e.handles.push_back(descriptor.handle);
        }
        add(std::move(e));
    }
    void characteristicValueUpdated(const std::string& id, const std::string& characteristic,
                                    const std::optional<Bytes>&,
                                    const std::optional<platform::Error>&) override {
        add({.what = "value", .peripheral = id, .handles = {characteristic}});
    }
    void descriptorValueUpdated(const std::string& id, const std::string& descriptor,
                                const std::optional<Bytes>&,
                                const std::optional<platform::Error>&) override {
        add({.what = "descriptorValue", .peripheral = id, .handles = {descriptor}});
    }
    void characteristicWritten(const std::string& id, const std::string& characteristic,
                               const std::optional<platform::Error>&) override {
        add({.what = "written", .peripheral = id, .handles = {characteristic}});
    }
    void notificationStateUpdated(const std::string& id, const std::string& characteristic, bool,
                                  const std::optional<platform::Error>&) override {
        add({.what = "notifying", .peripheral = id, .handles = {characteristic}});
    }

  private:
    void add(Event event) {
        {
            std::lock_guard lock(mutex_);
            if (event.what == "state") {
                state_ = event.state;
            }
            events_.push_back(std::move(event));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }

    const int wakeFd_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::size_t taken_ = 0;
    CentralManagerState state_ = CentralManagerState::Unknown;
};

// sd-bus's calls that wait for their answer give up at any signal that
// comes meanwhile (libFuzzer's timer, for one): this thread takes its
// signals after them.
class HeldSignals {
  public:
    HeldSignals() {
        sigset_t all;
        ::sigfillset(&all);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
            ::sigdelset(&all, fault);
        }
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

  private:
    sigset_t previous_;
};

// How the stand-in answers one of BlueZ's methods (not the adapter's).
struct Reply {
    std::string errorName;  // empty: a method return
    std::string errorText;
    std::vector<DBusNode> body;
};

// A private bus daemon and a stand-in for BlueZ on it. Used by the fuzz
// thread only.
class FakeBluez {
  public:
    FakeBluez() {
        const std::string directory = scratchDirectory();
        const std::string config = directory + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
               "  <listen>unix:dir="
            << directory
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
        int fds[2];
        expect(::pipe2(fds, O_CLOEXEC) == 0, "a pipe");
        tools::ChildProcess::Options options;
        options.logPath = directory + "/dbus-daemon.log";
        options.passDescriptor = fds[1];
        daemon_ = std::make_unique<tools::ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=3"},
            options);
        ::close(fds[1]);
        address_ = readLine(fds[0]);
        ::close(fds[0]);
        expect(!address_.empty(), "the bus daemon gives its address");

        expect(sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address_.c_str()) >= 0 &&
                   sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0,
               "the stand-in reaches the bus");
        expect(sd_bus_add_filter(bus_, nullptr, &FakeBluez::onMessage, this) >= 0, "a filter");
        const HeldSignals held;
        succeed(sd_bus_request_name(bus_, kBluez, 0), "the stand-in owns org.bluez");
        objects_ = baseObjects();
    }

    ~FakeBluez() { sd_bus_flush_close_unref(bus_); }

    const std::string& address() const { return address_; }
    sd_bus* bus() const { return bus_; }

    // The adapter hci0, powered, and a pinpad in range with its serial
    // service, as BlueZ lists them once it has resolved the services.
    static std::vector<DBusNode> baseObjects() {
        using Properties = std::vector<std::pair<std::string, DBusNode>>;
        const auto text = [](const char* type, std::string value) {
            return DBusNode{.signature = type, .text = std::move(value)};
        };
        const auto number = [](const char* type, std::uint64_t value) {
            return DBusNode{.signature = type, .integer = value};
        };
        const auto texts = [](std::vector<std::string> values) {
            DBusNode node{.signature = "as"};
            for (auto& v : values) {
                node.children.push_back(DBusNode{.signature = "s", .text = std::move(v)});
            }
            return node;
        };
        DBusNode objects{.signature = "a{oa{sa{sv}}}"};
        const auto add = [&](const std::string& path, const char* interface, Properties list) {
            DBusNode properties{.signature = "a{sv}"};
            for (auto& [name, value] : list) {
                DBusNode variant{.signature = "v"};
                variant.children.push_back(std::move(value));
                DBusBuilder::addEntry(properties, DBusNode{.signature = "s", .text = name},
                                      std::move(variant));
            }
            DBusNode interfaces{.signature = "a{sa{sv}}"};
            DBusBuilder::addEntry(interfaces, DBusNode{.signature = "s", .text = interface},
                                  std::move(properties));
            DBusBuilder::addEntry(objects, DBusNode{.signature = "o", .text = path},
                                  std::move(interfaces));
        };
        const std::string service = std::string(kPinpad) + "/service0010";
        add(kAdapterPath, "org.bluez.Adapter1", {{"Powered", number("b", 1)}});
        add(kPinpad, kDevice,
            {{"Adapter", text("o", kAdapterPath)},
             {"Name", text("s", "ABC-1234")},
             {"UUIDs", texts({kPinpadService})},
             {"RSSI", number("n", static_cast<std::uint16_t>(-52))},
             {"Connected", number("b", 0)},
             {"ServicesResolved", number("b", 1)}});
        add(service, "org.bluez.GattService1",
            {{"Device", text("o", kPinpad)},
             {"UUID", text("s", kPinpadService)},
             {"Primary", number("b", 1)}});
        add(service + "/char0011", "org.bluez.GattCharacteristic1",
            {{"Service", text("o", service)},
             {"UUID", text("s", "49535343-8841-43f4-a8d4-ecbe34729bb3")},
             {"Flags", texts({"write", "write-without-response"})},
             {"MTU", number("q", 185)}});
        add(service + "/char0013", "org.bluez.GattCharacteristic1",
            {{"Service", text("o", service)},
             {"UUID", text("s", "49535343-1e4d-4bd9-ba61-23c647249616")},
             {"Flags", texts({"read", "notify"})}});
        add(service + "/char0011/desc0015", "org.bluez.GattDescriptor1",
            {{"Characteristic", text("o", service + "/char0011")},
             {"UUID", text("s", "00002902-0000-1000-8000-00805f9b34fb")}});
        std::vector<DBusNode> body;
        body.push_back(std::move(objects));
        return body;
    }

    void emit(const std::string& path, const char* interface, const char* member,
              const std::vector<DBusNode>& body) {
        sd_bus_message* m = nullptr;
        expect(sd_bus_message_new_signal(bus_, &m, path.c_str(), interface, member) >= 0,
               "a signal");
        if (appendAll(m, body)) {
            succeed(sd_bus_send(bus_, m, nullptr), "the signal is sent");
        }
        sd_bus_message_unref(m);
    }

    // Leaves the bus and comes back: the central asks for the objects again
    // and gets `objects` (a reply body, or an error when `error` is set).
    void restart(std::vector<DBusNode> objects, std::optional<Reply> error = std::nullopt) {
        objects_ = std::move(objects);
        objectsError_ = std::move(error);
        const HeldSignals held;
        succeed(sd_bus_release_name(bus_, kBluez), "the stand-in leaves");
        succeed(sd_bus_request_name(bus_, kBluez, 0), "the stand-in comes back");
    }

    void queueReply(Reply reply) { replies_.push_back(std::move(reply)); }
    void clearReplies() { replies_.clear(); }

    int calls(const std::string& member) const {
        const auto it = calls_.find(member);
        return it == calls_.end() ? 0 : it->second;
    }

    // Fails the input unless the sd-bus result `r` is a success; says why,
    // with the bus daemon's log.
    void succeed(int r, const char* what) const {
        if (r >= 0) {
            return;
        }
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(-r));
        std::ifstream log(scratchDirectory() + "/dbus-daemon.log");
        std::fprintf(stderr, "bus daemon log:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        expect(false, what);
    }

    // Called when a GetManagedObjects call arrives, before it is answered.
    std::function<void()> onObjectsCall;

  private:
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = SteadyClock::now() + 30s;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return line;
            }
            char c = 0;
            if (::read(fd, &c, 1) <= 0 || c == '\n') {
                return line;
            }
            line.push_back(c);
        }
    }

    // False for a body that no bus carries: one nested deeper than the bus
    // daemon takes (it would close the stand-in's connection), or past
    // sd-bus's own limits.
    static bool appendAll(sd_bus_message* m, const std::vector<DBusNode>& body) {
        for (const auto& node : body) {
            if (DBusBuilder::depth(node) > kBusDepth || !DBusBuilder::append(m, node)) {
                return false;
            }
        }
        return true;
    }

    void answer(sd_bus_message* call, const Reply& reply) {
        sd_bus_message* m = nullptr;
        if (!reply.errorName.empty()) {
            const sd_bus_error e = {reply.errorName.c_str(), reply.errorText.c_str(), 0};
            expect(sd_bus_message_new_method_error(call, &m, &e) >= 0, "an error reply");
        } else {
            expect(sd_bus_message_new_method_return(call, &m) >= 0, "a method return");
        }
        if (!appendAll(m, reply.body)) {
            sd_bus_message_unref(m);
            expect(sd_bus_message_new_method_return(call, &m) >= 0, "a method return");
        }
        succeed(sd_bus_send(bus_, m, nullptr), "the reply is sent");
        sd_bus_message_unref(m);
    }

    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeBluez*>(userdata);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) {
            return 0;
        }
        const char* destination = sd_bus_message_get_destination(m);
        if (!destination || std::string(destination) != kBluez) {
            return 0;
        }
        const std::string member = sd_bus_message_get_member(m);
        const std::string interface =
            sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        ++self->calls_[member];
        if (member == "GetManagedObjects") {
            if (self->onObjectsCall) {
                self->onObjectsCall();
            }
            self->answer(
                m, self->objectsError_ ? *self->objectsError_ : Reply{.body = self->objects_});
        } else if (interface == "org.bluez.Adapter1" || self->replies_.empty()) {
            self->answer(m, Reply{});
        } else {
            self->answer(m, self->replies_.front());
            self->replies_.pop_front();
        }
        return 1;
    }

    std::string address_;
    std::unique_ptr<tools::ChildProcess> daemon_;
    sd_bus* bus_ = nullptr;
    std::vector<DBusNode> objects_;
    std::optional<Reply> objectsError_;
    std::deque<Reply> replies_;
    std::map<std::string, int> calls_;
};

const std::vector<std::string> kErrors = {
    "org.bluez.Error.Failed",
    "org.bluez.Error.NotPermitted",
    "org.bluez.Error.NotAuthorized",
    "org.bluez.Error.NotSupported",
    "org.bluez.Error.InvalidArguments",
    "org.bluez.Error.InvalidOffset",
    "org.bluez.Error.InvalidValueLength",
    "org.bluez.Error.NotConnected",
    "org.bluez.Error.NotReady",
    "org.bluez.Error.InProgress",
    "org.bluez.Error.AlreadyConnected",
    "org.freedesktop.DBus.Error.NoReply",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.AccessDenied",
};

const std::vector<std::string> kErrorTexts = {
    "Operation failed with ATT error: 0x0e",
    "Operation failed with ATT error: 0xzz",
    "Operation failed with ATT error: 0x99999999999999999999",
    "Not connected",
    "le-connection-abort-by-local: timeout",
    "Not paired",
    "Encryption required",
    "",
};

const std::vector<std::string> kScanServices = {
    "49535343-FE7D-4AE5-8FA9-9FAFD205E455",
    "FFE0",
    "0000180A",
};

struct Harness {
    Harness() : recorder(std::make_shared<Recorder>()) {
        quietKit();
        central = std::make_unique<platform::BluezCentral>(bluez.address(), "hci0", recorder);
        expect(pumpUntil([&] { return recorder->poweredOnSince(0); }),
               "the central comes up with the powered adapter");
    }

    // Handles the stand-in's bus until `done` holds; false when the guard
    // ran out first.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = SteadyClock::now() + kGuard;
        for (;;) {
            int r = 0;
            while ((r = sd_bus_process(bluez.bus(), nullptr)) > 0) {
            }
            bluez.succeed(r, "the stand-in stays on the bus");
            if (done()) {
                return true;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) {
                return false;
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(bluez.bus()), static_cast<short>(sd_bus_get_events(bluez.bus())), 0},
                {recorder->wakeFd(), POLLIN, 0}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            if (::poll(fds, 2, static_cast<int>(left.count())) > 0 && (fds[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(recorder->wakeFd(), &count, sizeof count);
            }
        }
    }

    // Lets the central take what was sent and answered so far: BlueZ
    // answers every call the central made, and the central handles the
    // answers, before the next request reaches it. Each of two scans in a
    // row shows that the central ran the tasks before it (its requests come
    // in order); the second's task runs after the central read the answers
    // to the first's. A central that is not powered on does not scan: then
    // there is nothing to wait for (it said so, or says so before its scan
    // task runs). The count of reports comes before the look at the state:
    // a state reported between the two is then either seen by the look or
    // counted among the reports waited for.
    void sync() {
        for (int round = 0; round < 2; ++round) {
            const std::size_t since = recorder->size();
            if (recorder->lastState() != CentralManagerState::PoweredOn) {
                return;
            }
            const int filters = bluez.calls("SetDiscoveryFilter");
            central->scan(std::nullopt, true);
            expect(pumpUntil([&] {
                       return bluez.calls("SetDiscoveryFilter") > filters ||
                              recorder->leftPoweredOnSince(since);
                   }),
                   "the central takes what came");
        }
    }

    // Every path that named a device (Device1 among its interfaces).
    static void declareDevices(const DBusNode& objects, std::set<std::string>& into) {
        for (const auto& entry : objects.children) {
            for (const auto& interface : entry.children.at(1).children) {
                if (interface.children.at(0).text == kDevice) {
                    into.insert(entry.children.at(0).text);
                }
            }
        }
    }

    FakeBluez bluez;
    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<platform::BluezCentral> central;
    // Devices declared, and peripherals asked for, in this input and the one
    // before (a report of the one before may come late).
    std::set<std::string> devices, previousDevices, asked, previousAsked;
};

bool isObjectPath(const std::string& text) {
    return !text.empty() && sd_bus_object_path_is_valid(text.c_str()) > 0;
}

void checkEvent(const Harness& h, const Event& e) {
    if (e.what == "state") {
        return;
    }
    expect(isObjectPath(e.peripheral), "a peripheral is named by an object path");
    for (const auto& handle : e.handles) {
        expect(isObjectPath(handle), "an attribute is named by an object path");
    }
    const auto in = [&](const std::set<std::string>& a, const std::set<std::string>& b) {
        return a.count(e.peripheral) > 0 || b.count(e.peripheral) > 0;
    };
    if (e.what == "discovered" || e.what == "name") {
        expect(in(h.devices, h.previousDevices), "a found peripheral is a device of BlueZ's");
    } else {
        expect(in(h.asked, h.previousAsked), "a peripheral reported on was asked for");
    }
    if (e.what != "discovered") {
        return;
    }
    using Key = platform::AdvertisementDataKey;
    expect(e.data.is_object() && e.data.value(Key::IsConnectable, false) == true,
           "the advertisement says connectable");
    if (e.data.contains(Key::LocalName)) {
        expect(e.name && e.data[Key::LocalName] == *e.name, "the local name is the name");
    }
    if (e.data.contains(Key::ServiceUUIDs)) {
        const auto& uuids = e.data[Key::ServiceUUIDs];
        expect(uuids.is_array() && !uuids.empty(), "the services are a list");
        for (const auto& u : uuids) {
            expect(u.is_string(), "each service is a text");
        }
    }
    if (e.data.contains(Key::TxPowerLevel)) {
        expect(e.data[Key::TxPowerLevel].is_number_integer(), "the transmit power is a number");
    }
}

std::optional<std::vector<BluetoothUUID>> scanFilter(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return std::nullopt;
    }
    std::vector<BluetoothUUID> uuids;
    for (int n = input.ConsumeIntegralInRange(1, 2); n > 0; --n) {
        uuids.emplace_back(
            kScanServices[input.ConsumeIntegralInRange<std::size_t>(0, kScanServices.size() - 1)]);
    }
    return uuids;
}

Reply makeReply(FuzzedDataProvider& input, DBusBuilder& build) {
    Reply reply;
    if (input.ConsumeBool()) {
        reply.errorName = kErrors[input.ConsumeIntegralInRange<std::size_t>(0, kErrors.size() - 1)];
        reply.errorText =
            input.ConsumeBool()
                ? kErrorTexts[input.ConsumeIntegralInRange<std::size_t>(0, kErrorTexts.size() - 1)]
                : build.text();
        return reply;
    }
    // A read's value, or anything.
    if (input.ConsumeBool()) {
        reply.body.push_back(build.value("ay"));
    } else {
        for (int n = input.ConsumeIntegralInRange(0, 2); n > 0; --n) {
            reply.body.push_back(build.anyValue());
        }
    }
    return reply;
}

// One of the layer's requests, for paths of the input.
void request(Harness& h, FuzzedDataProvider& input, DBusBuilder& build) {
    auto& c = *h.central;
    // Mostly the pinpad BlueZ lists and its attributes.
    static const std::string kHandles[] = {std::string(kPinpad) + "/service0010",
                                           std::string(kPinpad) + "/service0010/char0011",
                                           std::string(kPinpad) + "/service0010/char0013",
                                           std::string(kPinpad) + "/service0010/char0011/desc0015"};
    const std::string id = input.ConsumeBool() ? std::string(kPinpad) : build.objectPath();
    h.asked.insert(id);
    const std::string handle = input.ConsumeBool()
                                   ? kHandles[input.ConsumeIntegralInRange<std::size_t>(0, 3)]
                                   : build.objectPath();
    switch (input.ConsumeIntegralInRange(0, 10)) {
        case 0:
            c.connect(id);
            break;
        case 1:
            c.cancelConnection(id);
            break;
        case 2:
            c.discoverServices(id, input.ConsumeBool() ? std::nullopt
                                                       : std::optional(std::vector<BluetoothUUID>{
                                                             BluetoothUUID(kScanServices[0])}));
            break;
        case 3:
            c.discoverCharacteristics(id, handle, std::nullopt);
            break;
        case 4:
            c.discoverDescriptors(id, handle);
            break;
        case 5:
            c.readCharacteristic(id, handle);
            break;
        case 6:
            c.readDescriptor(id, handle);
            break;
        case 7: {
            const auto value =
                input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 600));
            c.writeCharacteristic(id, handle, value,
                                  input.ConsumeBool() ? platform::WriteType::WithResponse
                                                      : platform::WriteType::WithoutResponse);
            break;
        }
        case 8:
            c.setNotify(id, handle, input.ConsumeBool());
            break;
        case 9:
            (void)c.maximumWriteLength(id, input.ConsumeBool()
                                               ? platform::WriteType::WithResponse
                                               : platform::WriteType::WithoutResponse);
            break;
        default:
            c.stopScan();
            c.scan(scanFilter(input), input.ConsumeBool());
            break;
    }
}

}  // namespace
}  // namespace morvane::fuzz

// The central keeps BlueZ's objects from one input to the next and works on
// threads of its own, so nearly every input ends with more allocations than
// frees, and libFuzzer would search the whole heap for leaks after each
// (most of the run's time). Leaks are still found: LeakSanitizer checks at
// exit, after the central and the stand-in are gone.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char noLeakSearchPerInput[] = "-detect_leaks=0";
    arguments.push_back(noLeakSearchPerInput);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane::fuzz;
    static Harness h;
    FuzzedDataProvider input(data, size);
    // Fewer values than the reader's target: every message crosses the bus
    // daemon and the central's thread.
    DBusBuilder build(input, 500);
    h.previousDevices = std::exchange(h.devices, {kPinpad});
    h.previousAsked = std::exchange(h.asked, {});
    h.bluez.clearReplies();

    // A scan, running once the central asked BlueZ for its filter.
    const int filters = h.bluez.calls("SetDiscoveryFilter");
    h.central->scan(scanFilter(input), input.ConsumeBool());
    expect(h.pumpUntil([&] { return h.bluez.calls("SetDiscoveryFilter") > filters; }),
           "the scan starts");

    for (std::size_t i = 0; i < kMaxOperations && input.remaining_bytes() > 0; ++i) {
        switch (input.ConsumeIntegralInRange(0, 9)) {
            case 0: {
                std::vector<DBusNode> body;
                body.push_back(DBusNode{.signature = "o", .text = build.objectPath()});
                body.push_back(build.interfaces());
                DBusNode declared{.signature = "a{oa{sa{sv}}}"};
                DBusBuilder::addEntry(declared, body[0], body[1]);
                Harness::declareDevices(declared, h.devices);
                h.bluez.emit("/", kObjectManager, "InterfacesAdded", body);
                break;
            }
            case 1: {
                std::vector<DBusNode> body;
                body.push_back(DBusNode{.signature = "o", .text = build.objectPath()});
                body.push_back(build.interfaceNames());
                h.bluez.emit("/", kObjectManager, "InterfacesRemoved", body);
                break;
            }
            case 2: {
                const auto& names = DBusBuilder::bluezInterfaces();
                const std::string interface =
                    names[input.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
                std::vector<DBusNode> body;
                body.push_back(DBusNode{.signature = "s", .text = interface});
                body.push_back(build.properties(interface));
                body.push_back(build.interfaceNames());
                h.bluez.emit(build.objectPath(), kProperties, "PropertiesChanged", body);
                break;
            }
            case 3: {
                // One of the three signals with a body of any types.
                std::vector<DBusNode> body;
                for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) {
                    body.push_back(build.anyValue());
                }
                const int which = input.ConsumeIntegralInRange(0, 2);
                h.bluez.emit(which == 2 ? build.objectPath() : "/",
                             which == 2 ? kProperties : kObjectManager,
                             which == 0   ? "InterfacesAdded"
                             : which == 1 ? "InterfacesRemoved"
                                          : "PropertiesChanged",
                             body);
                break;
            }
            case 4: {
                // BlueZ comes back with the input's objects (or another
                // answer), and the layer scans again.
                std::vector<DBusNode> body;
                std::optional<Reply> error;
                switch (input.ConsumeIntegralInRange(0, 3)) {
                    case 0:
                        error = Reply{.errorName = "org.freedesktop.DBus.Error.AccessDenied"};
                        break;
                    case 1:
                        body.push_back(build.anyValue());
                        break;
                    default:
                        body.push_back(build.objects());
                        Harness::declareDevices(body.back(), h.devices);
                        break;
                }
                const int asked = h.bluez.calls("GetManagedObjects");
                h.bluez.restart(std::move(body), std::move(error));
                expect(h.pumpUntil([&] { return h.bluez.calls("GetManagedObjects") > asked; }),
                       "the central asks BlueZ for its objects again");
                h.central->scan(scanFilter(input), input.ConsumeBool());
                break;
            }
            case 5:
                h.bluez.queueReply(makeReply(input, build));
                break;
            case 6:
                h.sync();
                break;
            default:
                request(h, input, build);
                break;
        }
    }

    // BlueZ comes back with the powered adapter only: the central takes it
    // up once it has handled everything before.
    std::size_t barrier = 0;
    bool asked = false;
    h.bluez.onObjectsCall = [&] {
        barrier = h.recorder->size();
        asked = true;
    };
    h.bluez.restart(FakeBluez::baseObjects());
    expect(h.pumpUntil([&] { return asked && h.recorder->poweredOnSince(barrier); }),
           "the central is powered on again after BlueZ came back");
    h.bluez.onObjectsCall = nullptr;

    for (const auto& e : h.recorder->take()) {
        checkEvent(h, e);
    }
    return 0;
}
