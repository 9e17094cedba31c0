// The kit's own cost of relaying one synchronous pinpad command: the server
// message in through the session, the frame out to the pinpad, the pinpad's
// answer read back, and the reply out to the server. The pinpad and the
// WebSocket client are in-process fakes that answer at once, so the time
// measured is the kit's (framing, CRC, parsing, dispatch, logging).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "morvane/engine/Connection.h"
#include "morvane/engine/MessageHandler.h"
#include "morvane/platform/net/WebSocketClient.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/Url.h"
#include "morvane/terminal/Device.h"
#include "morvane/terminal/DevicesManager.h"
#include "morvane/terminal/TerminalProtocolChannel.h"

namespace {

using morvane::Bytes;

// A pinpad that answers each command frame at once, inside write(): ACK,
// then the answer frame "<code>000011ACME PINPAD".
class InstantPinpad : public morvane::Device {
  public:
    std::string getName() const override { return "ACME-BENCH"; }
    std::string getSerialNumber() const override { return "BENCH"; }
    std::string getManufacturer() const override { return "ACME"; }
    void setup() override {}
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() override { return open_; }
    bool isAvailable() override { return !input_.empty(); }

    void write(const Bytes& data) override {
        if (data.size() < 4 || data.front() != morvane::TerminalProtocolChannel::SYN) {
            return;
        }
        const std::string code(data.begin() + 1, data.begin() + 4);
        input_.push_back(morvane::TerminalProtocolChannel::ACK);
        const Bytes frame =
            morvane::TerminalProtocolChannel::buildFrame(code + "000011ACME PINPAD");
        input_.insert(input_.end(), frame.begin(), frame.end());
    }

    void read(std::int64_t len, const ReadCompletion& onComplete) override {
        Bytes bytes;
        while (len-- > 0 && !input_.empty()) {
            bytes.push_back(input_.front());
            input_.pop_front();
        }
        onComplete(bytes);
    }

    void readCRCData(const FrameCompletion& onComplete) override {
        Bytes frame;
        while (!input_.empty()) {
            const auto byte = input_.front();
            input_.pop_front();
            frame.push_back(byte);
            if (byte == morvane::TerminalProtocolChannel::ETB) {
                for (int i = 0; i < 2 && !input_.empty(); ++i) {
                    frame.push_back(input_.front());
                    input_.pop_front();
                }
                break;
            }
        }
        onComplete(frame);
    }

    void clearBuffer() override { input_.clear(); }

  private:
    bool open_ = false;
    std::deque<std::uint8_t> input_;
};

// A WebSocket client that counts what it is asked to send.
class CountingSocket : public morvane::platform::WebSocketClient {
  public:
    void open() override {}
    void sendText(const std::string&) override { ++sent; }
    void sendBinary(const Bytes& bytes) override {
        ++sent;
        lastSize = bytes.size();
    }
    void close(int, const std::string&) override {}

    std::size_t sent = 0;
    std::size_t lastSize = 0;
};

struct Session {
    Session() {
        morvane::platform::HostApplication::setVendorIdentifier(
            "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
        morvane::Url::setHosts({"rest.bench", "confirm.bench", "socket.bench", "logs.bench"});
        morvane::DevicesManager::shared().selectDevice(pinpad);
        pinpad->open();
        morvane::platform::WebSocketClient::setFactory(
            [this](const std::string&, morvane::platform::WebSocketClient::Handlers,
                   const morvane::platform::WebSocketClient::Options&) { return socket; });
        conn = morvane::Connection::create(&morvane::TerminalProtocolChannel::shared());
        conn->createMessageHandler();
        conn->connect();
    }
    ~Session() {
        conn.reset();
        morvane::platform::WebSocketClient::setFactory({});
    }

    std::shared_ptr<InstantPinpad> pinpad = std::make_shared<InstantPinpad>();
    std::shared_ptr<CountingSocket> socket = std::make_shared<CountingSocket>();
    std::shared_ptr<morvane::Connection> conn;
};

void BM_RelaySynchronousCommand(benchmark::State& state) {
    Session session;
    const std::string command = "GIN00";
    for (auto _ : state) {
        session.conn->onMessage(command);
    }
    if (static_cast<benchmark::IterationCount>(session.socket->sent) != state.iterations() ||
        session.socket->lastSize != 12) {
        state.SkipWithError("a relayed command was not answered");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaySynchronousCommand)->Unit(benchmark::kMicrosecond);

// For comparison: a message the dispatcher handles itself (display text,
// status reply), without the pinpad.
void BM_HandledDisplayMessage(benchmark::State& state) {
    Session session;
    const std::string message = "DSA016AGUARDE A SENHA 019";
    for (auto _ : state) {
        session.conn->onMessage(message);
    }
    if (static_cast<benchmark::IterationCount>(session.socket->sent) != state.iterations()) {
        state.SkipWithError("a display message was not answered");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandledDisplayMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
