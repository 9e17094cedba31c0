// The D-Bus reads of the BlueZ central (DBusMessage) on messages built from
// the input with sd-bus: a signal or an error reply whose body has the
// shape of one BlueZ sends (InterfacesAdded, InterfacesRemoved,
// PropertiesChanged, GetManagedObjects' reply, NameOwnerChanged, a read's
// value), or that shape with a value of another type, or values of any
// types: nested a{sv}, a{sa{sv}}, a{oa{sa{sv}}}, variants in variants,
// structs, empty and huge arrays. The message goes over a socket pair
// between two sd-bus peers, so that it is read as it comes off the wire.
//
// Each reading the central makes is checked against the value sent: a read
// succeeds exactly when the next value has the type it reads, gives that
// value (a dictionary's last entry for a repeated key), and leaves the read
// position where it was when it fails; every object of a managed-objects
// reply has an object path; an error reply gives its name and text.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DBusBuilder.h"
#include "FuzzSupport.h"
#include "morvane/platform/bluetooth/DBusMessage.h"

namespace morvane::fuzz {
namespace {

using platform::DBusMessage;

// A real-time guard; a message crosses the socket pair in microseconds.
constexpr auto kGuard = std::chrono::seconds(10);

// Two sd-bus peers on the ends of a socket pair (no bus daemon between).
class Peers {
  public:
    Peers() {
        int fds[2];
        expect(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0,
               "a socket pair");
        sd_id128_t id;
        expect(sd_id128_randomize(&id) >= 0, "a server id");
        expect(sd_bus_new(&server_) >= 0 && sd_bus_set_fd(server_, fds[0], fds[0]) >= 0 &&
                   sd_bus_set_server(server_, 1, id) >= 0 && sd_bus_start(server_) >= 0,
               "the server peer starts");
        expect(sd_bus_new(&client_) >= 0 && sd_bus_set_fd(client_, fds[1], fds[1]) >= 0 &&
                   sd_bus_start(client_) >= 0,
               "the client peer starts");
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (sd_bus_is_ready(client_) <= 0 || sd_bus_is_ready(server_) <= 0) {
            expect(std::chrono::steady_clock::now() < deadline, "the peers authenticate");
            pump(nullptr, deadline);
        }
    }

    sd_bus* client() const { return client_; }
    sd_bus* server() const { return server_; }

    // Sends `message` (made on `from`) and returns it as `to` receives it.
    DBusMessage transfer(sd_bus* from, sd_bus* to, sd_bus_message* message) {
        expect(sd_bus_send(from, message, nullptr) >= 0, "the message is sent");
        return receive(to);
    }

    // Sends the call `call` from the client; returns it as the server
    // receives it. Its reply reaches reply().
    DBusMessage sendCall(sd_bus_message* call) {
        expect(sd_bus_call_async(client_, nullptr, call, &Peers::onReply, this, 0) >= 0,
               "the call is sent");
        return receive(server_);
    }

    // Sends `reply` (made on the server) to the call sent before; returns it
    // as the client receives it.
    DBusMessage reply(sd_bus_message* reply) {
        expect(sd_bus_send(server_, reply, nullptr) >= 0, "the reply is sent");
        return receive(client_);
    }

  private:
    static int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
        static_cast<Peers*>(userdata)->reply_ = sd_bus_message_ref(message);
        return 1;
    }

    DBusMessage receive(sd_bus* to) {
        sd_bus_message* received = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!received) {
            expect(std::chrono::steady_clock::now() < deadline, "the message arrives");
            pump(to, deadline, &received);
            if (!received && to == client_ && reply_) {
                received = std::exchange(reply_, nullptr);
            }
        }
        return DBusMessage::adopt(received);
    }

    // Lets both peers work; waits (poll, until `deadline` at the latest)
    // when neither has anything to do.
    void pump(sd_bus* to, std::chrono::steady_clock::time_point deadline,
              sd_bus_message** received = nullptr) {
        int progress = 0;
        for (sd_bus* bus : {client_, server_}) {
            sd_bus_message* m = nullptr;
            const int r = sd_bus_process(bus, bus == to ? &m : nullptr);
            expect(r >= 0, "the peers stay connected");
            progress += r;
            if (m) {
                *received = m;
                return;
            }
        }
        if (progress > 0) {
            return;
        }
        pollfd fds[2] = {
            {sd_bus_get_fd(client_), static_cast<short>(sd_bus_get_events(client_)), 0},
            {sd_bus_get_fd(server_), static_cast<short>(sd_bus_get_events(server_)), 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    }

    sd_bus* client_ = nullptr;
    sd_bus* server_ = nullptr;
    sd_bus_message* reply_ = nullptr;
};

// The body's values in order, and what the reads expect of them.
struct Sent {
    std::vector<DBusNode> body;

    std::string signatureAt(std::size_t i) const {
        return i < body.size() ? body[i].signature : "";
    }
};

// The body in one of the shapes BlueZ sends, or another.
std::vector<DBusNode> makeBody(FuzzedDataProvider& input, DBusBuilder& build) {
    std::vector<DBusNode> body;
    const std::string s = "s";
    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:  // InterfacesAdded
            body.push_back(DBusNode{.signature = "o", .text = build.objectPath()});
            body.push_back(build.interfaces());
            break;
        case 1:  // InterfacesRemoved
            body.push_back(DBusNode{.signature = "o", .text = build.objectPath()});
            body.push_back(build.interfaceNames());
            break;
        case 2: {  // PropertiesChanged
            const std::string interface =
                input.ConsumeBool()
                    ? build.bluezInterfaces()[input.ConsumeIntegralInRange<std::size_t>(0, 4)]
                    : build.text();
            body.push_back(DBusNode{.signature = s, .text = interface});
            body.push_back(build.properties(interface));
            body.push_back(build.interfaceNames());
            break;
        }
        case 3:  // GetManagedObjects' reply
            body.push_back(build.objects());
            break;
        case 4:  // NameOwnerChanged
            for (int i = 0; i < 3; ++i) {
                body.push_back(build.value(s));
            }
            break;
        case 5:  // a read's value
            body.push_back(build.value("ay"));
            break;
        case 6:  // anything
            for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) {
                body.push_back(build.anyValue());
            }
            break;
        default:
            break;
    }
    // Now and then one value of another type in its place.
    if (!body.empty() && input.ConsumeIntegralInRange(0, 3) == 0) {
        body[input.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] = build.anyValue();
    }
    return body;
}

void rewind(DBusMessage& message) {
    expect(sd_bus_message_rewind(message.get(), 1) >= 0, "the message rewinds");
}

// After a failed read the next value is still the one at `index`.
void expectUnmoved(DBusMessage& message, const Sent& sent, std::size_t index) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(message.get(), &type, &contents);
    const std::string expected = sent.signatureAt(index);
    if (expected.empty()) {
        expect(r == 0, "a failed read at the end stays at the end");
        return;
    }
    const char first = expected[0] == '(' ? 'r' : expected[0];
    expect(r > 0 && type == first, "a failed read leaves the read position where it was");
}

// sd-bus reads containers nested at most this deep (it builds deeper ones;
// a bus daemon refuses them).
constexpr std::size_t kReadableDepth = 128;

// Reads one value at `index` with `read`; it must succeed exactly when the
// value has one of `types` (and is not nested past what sd-bus reads), and
// then `check` the value.
template <typename Read, typename Check>
bool readAt(DBusMessage& message, const Sent& sent, std::size_t index,
            std::initializer_list<const char*> types, Read read, Check check) {
    bool typed = false;
    for (const char* t : types) {
        typed = typed || sent.signatureAt(index) == t;
    }
    const bool tooDeep = typed && DBusBuilder::depth(sent.body[index]) > kReadableDepth;
    const bool ok = read();
    expect(ok == (typed && !tooDeep), "a read succeeds exactly on a value of its type");
    if (ok) {
        check(sent.body[index]);
    } else if (!tooDeep) {
        expectUnmoved(message, sent, index);
    }
    return ok;
}

void checkReads(DBusMessage& message, const Sent& sent) {
    using B = DBusBuilder;
    std::string text;
    platform::DBusInterfaces interfaces;
    platform::DBusProperties properties;
    std::vector<std::string> texts;
    const auto isText = [&](const DBusNode& n) { expect(text == n.text, "the text is sent's"); };
    const auto areTexts = [&](const DBusNode& n) {
        std::vector<std::string> sentTexts;
        for (const auto& child : n.children) {
            sentTexts.push_back(child.text);
        }
        expect(texts == sentTexts, "the texts are sent's");
    };

    // InterfacesAdded: a text read first fails on the path and moves nothing.
    rewind(message);
    readAt(
        message, sent, 0, {"s"}, [&] { return message.readString(text); }, isText);
    rewind(message);
    if (readAt(
            message, sent, 0, {"o"}, [&] { return message.readObjectPath(text); }, isText)) {
        readAt(
            message, sent, 1, {"a{sa{sv}}"}, [&] { return message.readInterfaces(interfaces); },
            [&](const DBusNode& n) {
                expect(interfaces == B::expectedInterfaces(n), "the interfaces are sent's");
            });
    }
    // InterfacesRemoved.
    rewind(message);
    if (readAt(
            message, sent, 0, {"o"}, [&] { return message.readObjectPath(text); }, isText)) {
        readAt(
            message, sent, 1, {"as", "ao"}, [&] { return message.readStrings(texts); }, areTexts);
    }
    // PropertiesChanged.
    rewind(message);
    if (readAt(
            message, sent, 0, {"s"}, [&] { return message.readString(text); }, isText) &&
        readAt(
            message, sent, 1, {"a{sv}"}, [&] { return message.readProperties(properties); },
            [&](const DBusNode& n) {
                expect(properties == B::expectedProperties(n), "the properties are sent's");
            })) {
        readAt(
            message, sent, 2, {"as", "ao"}, [&] { return message.readStrings(texts); }, areTexts);
    }
    // GetManagedObjects' reply.
    rewind(message);
    std::map<std::string, platform::DBusInterfaces> objects;
    readAt(
        message, sent, 0, {"a{oa{sa{sv}}}"}, [&] { return message.readManagedObjects(objects); },
        [&](const DBusNode& n) {
            expect(objects == B::expectedObjects(n), "the objects are sent's");
            for (const auto& [path, unused] : objects) {
                expect(sd_bus_object_path_is_valid(path.c_str()) > 0,
                       "every object has an object path");
            }
        });
    // NameOwnerChanged.
    rewind(message);
    for (std::size_t i = 0; i < 3; ++i) {
        if (!readAt(
                message, sent, i, {"s"}, [&] { return message.readString(text); }, isText)) {
            break;
        }
    }
    // A read's value, a flag, a variant.
    rewind(message);
    Bytes bytes;
    readAt(
        message, sent, 0, {"ay"}, [&] { return message.readBytes(bytes); },
        [&](const DBusNode& n) { expect(bytes == n.bytes, "the bytes are sent's"); });
    rewind(message);
    bool flag = false;
    readAt(
        message, sent, 0, {"b"}, [&] { return message.readBool(flag); },
        [&](const DBusNode& n) { expect(flag == (n.integer != 0), "the flag is sent's"); });
    rewind(message);
    platform::DBusValue value;
    readAt(
        message, sent, 0, {"v"}, [&] { return message.readValue(value); },
        [&](const DBusNode& n) { expect(value == B::expectedValue(n), "the value is sent's"); });
}

}  // namespace
}  // namespace morvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane::fuzz;
    static Peers peers;
    FuzzedDataProvider input(data, size);
    DBusBuilder build(input);

    const bool errorReply = input.ConsumeIntegralInRange(0, 5) == 0;
    const std::string path = build.objectPath();
    const std::string member = input.ConsumeBool() ? "PropertiesChanged" : "InterfacesAdded";
    Sent sent{makeBody(input, build)};

    sd_bus_message* m = nullptr;
    std::string errorName, errorText;
    DBusMessage call;
    if (!errorReply) {
        expect(sd_bus_message_new_signal(peers.client(), &m, path.c_str(),
                                         "org.freedesktop.DBus.ObjectManager", member.c_str()) >= 0,
               "a signal");
    } else {
        // An error answers a call: the call crosses first.
        sd_bus_message* c = nullptr;
        expect(sd_bus_message_new_method_call(peers.client(), &c, nullptr, path.c_str(),
                                              "org.bluez.GattCharacteristic1", "ReadValue") >= 0,
               "a call");
        call = peers.sendCall(c);
        sd_bus_message_unref(c);
        static const char* const kNames[] = {
            "org.bluez.Error.Failed", "org.bluez.Error.NotPermitted", "org.bluez.Error.InProgress",
            "org.bluez.Error.NotConnected", "org.freedesktop.DBus.Error.NoReply"};
        errorName = kNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
        errorText = build.text();
        const sd_bus_error e = {errorName.c_str(), errorText.c_str(), 0};
        expect(sd_bus_message_new_method_error(call.get(), &m, &e) >= 0, "an error reply");
        // The error reply's own text comes first in its body.
        sent.body.insert(sent.body.begin(), DBusNode{.signature = "s", .text = errorText});
    }
    bool built = true;
    for (std::size_t i = errorReply ? 1 : 0; built && i < sent.body.size(); ++i) {
        built = DBusBuilder::append(m, sent.body[i]);
    }
    if (!built) {
        // Past sd-bus's limits: no message to read (the call still gets an
        // answer, so that no reply is left to come).
        sd_bus_message_unref(m);
        if (errorReply) {
            const sd_bus_error e = {errorName.c_str(), nullptr, 0};
            expect(sd_bus_message_new_method_error(call.get(), &m, &e) >= 0, "an error reply");
            (void)peers.reply(m);
            sd_bus_message_unref(m);
        }
        return 0;
    }
    auto message = errorReply ? peers.reply(m) : peers.transfer(peers.client(), peers.server(), m);
    sd_bus_message_unref(m);

    expect(message.path() == (errorReply ? "" : path), "the path is sent's");
    expect(message.member() == (errorReply ? "" : member), "the member is sent's");
    const auto error = message.error();
    expect(error.has_value() == errorReply, "only an error reply has an error");
    if (error) {
        expect(error->name == errorName && error->message == errorText,
               "the error's name and text are sent's");
    }
    checkReads(message, sent);
    return 0;
}
