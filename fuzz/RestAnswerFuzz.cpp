// The provider's REST answers, as the account services read them: the input
// is the body of an answer that comes to a transaction query
// (PeluSession::getTransaction) and to a receipt fetch
// (Receipt::getReceiptText). Its first byte chooses how each request ends
// (answered; failed; or its time-out first, on the fake clock, and the answer
// late), its second byte the HTTP status; the rest is the body.
//
// Checked, against an independent parse of the body with nlohmann::json:
// - each request calls its completion exactly once, also when the answer
//   comes after the time-out (and still once at the next input);
// - the query gives the body's top-level object when the body is JSON whose
//   top level is an object nested at most the kit's depth, and none
//   otherwise (also for a failure or the time-out);
// - the receipt fetch gives original_receipt.sales_receipt_cardholder when
//   original_receipt is an object of texts that holds it, each "@" a line
//   feed and every other byte as it was; none otherwise.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "morvane/engine/JsonText.h"
#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/runloop/Clock.h"
#include "morvane/platform/runloop/DispatchQueue.h"
#include "morvane/platform/runloop/DispatchTimerSource.h"
#include "morvane/platform/runloop/FakeClock.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/services/PeluSession.h"
#include "morvane/services/Receipt.h"
#include "morvane/services/RestRequest.h"
#include "morvane/support/Url.h"

namespace morvane::fuzz {
namespace {

using namespace std::chrono_literals;
using platform::HttpClient;
using Dictionary = std::optional<nlohmann::json>;
using Text = std::optional<std::string>;

// A real-time guard against a hang; never waited for in full unless the kit
// loses a completion (which then fails the input).
constexpr auto kGuard = 10s;

constexpr int kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 409, 422, 500, 502, 503, 0};

enum class Ending { Answered, Failed, TimedOut };

Ending endingOf(unsigned bits) {
    switch (bits & 3u) {
        case 2:
            return Ending::Failed;
        case 3:
            return Ending::TimedOut;
        default:
            return Ending::Answered;
    }
}

// The HTTPS client: keeps each request's completion until the input says how
// it ends, then calls it on a global queue (as the real client calls it on
// its completion thread) and waits until that call has returned.
class HeldClient : public HttpClient {
  public:
    void send(Request, Completion completion) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(completion));
    }

    void complete(const std::optional<Response>& response,
                  const std::optional<platform::Error>& error) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            expect(!held_.empty(), "the request was sent");
            completion = std::move(held_.front());
            held_.pop_front();
        }
        bool done = false;
        platform::DispatchQueue::global()->async([&] {
            completion(response, error);
            std::lock_guard lock(mutex_);
            done = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        expect(changed_.wait_for(lock, kGuard, [&] { return done; }),
               "the client's completion returned");
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Completion> held_;
};

// The calls one completion got, from any thread.
template <typename Value>
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Value> values;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    // Waits (a real-time guard) for the first call, on another thread.
    bool waitForOne() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kGuard, [&] { return !values.empty(); });
    }
    void add(Value value) {
        std::lock_guard lock(mutex);
        values.push_back(std::move(value));
        changed.notify_all();
    }
};

struct Harness {
    Harness()
        : clock(std::make_shared<platform::FakeClock>()), client(std::make_shared<HeldClient>()) {
        quietKit();
        platform::Clock::setShared(clock);
        Url::setHosts({"rest.test", "confirm.test", "socket.test", "logs.test"});
        HttpClient::setShared(client);
        // The timer thread of the fake clock ends whenever no timer is armed:
        // a timer that never comes due keeps it for every request's deadline.
        keepTimerThread = platform::DispatchTimerSource::create(platform::DispatchQueue::global(),
                                                                std::chrono::hours(24 * 365));
        keepTimerThread->setEventHandler([] {});
        keepTimerThread->resume();
    }

    // Ends the request held now as `ending` says: answered with `response`,
    // failed, or timed out (`timedOut` has seen the time-out's completion
    // when it returns) and then answered late.
    void end(Ending ending, const HttpClient::Response& response,
             const std::function<bool()>& timedOut) {
        switch (ending) {
            case Ending::Answered:
                client->complete(response, std::nullopt);
                break;
            case Ending::Failed:
                client->complete(std::nullopt,
                                 platform::Error("HttpClient", 1,
                                                 {{platform::Error::kLocalizedDescriptionKey,
                                                   "Network error: Connection refused"}}));
                break;
            case Ending::TimedOut:
                clock->advance(RestRequest::kTimeout);
                expect(timedOut(), "the time-out completes the request");
                client->complete(response, std::nullopt);
                break;
        }
    }

    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<HeldClient> client;
    std::shared_ptr<platform::DispatchTimerSource> keepTimerThread;
    // The calls of the previous input's requests: a late second call shows
    // up here.
    std::shared_ptr<Calls<Dictionary>> previousQuery;
    std::shared_ptr<Calls<Text>> previousReceipt;
};

// How deeply containers nest in `value`, without recursion (a scalar: 0).
std::size_t depthOf(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        const auto [v, depth] = stack.back();
        stack.pop_back();
        if (v->is_structured()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto& child : *v) {
                stack.emplace_back(&child, depth + 1);
            }
        }
    }
    return deepest;
}

// The body's top-level object, read independently of the kit.
Dictionary expectedDictionary(const std::string& body) {
    // A JSON text holds no NUL byte (nlohmann::json would stop reading at
    // one as at the end of the text).
    if (body.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object() || depthOf(value) > JsonText::kMaxDepth) {
        return std::nullopt;
    }
    return value;
}

Text expectedReceiptText(const Dictionary& answer) {
    if (!answer) {
        return std::nullopt;
    }
    const auto original = answer->find("original_receipt");
    if (original == answer->end() || !original->is_object()) {
        return std::nullopt;
    }
    for (const auto& member : *original) {
        if (!member.is_string()) {
            return std::nullopt;
        }
    }
    const auto text = original->find("sales_receipt_cardholder");
    if (text == original->end()) {
        return std::nullopt;
    }
    return text->get<std::string>();
}

void checkLineBreaks(const std::string& received, const std::string& raw) {
    expect(received.size() == raw.size(), "the receipt text keeps its length");
    for (std::size_t i = 0; i < raw.size(); ++i) {
        expect(received[i] == (raw[i] == '@' ? '\n' : raw[i]),
               "each @ of the receipt text is a line feed, every other byte as it was");
    }
}

}  // namespace
}  // namespace morvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    using namespace morvane::fuzz;
    static Harness harness;

    if (harness.previousQuery) {
        expect(harness.previousQuery->count() == 1, "no second completion of a query");
        expect(harness.previousReceipt->count() == 1, "no second completion of a receipt fetch");
    }

    const unsigned flags = size > 0 ? data[0] : 0;
    const int status = size > 1 ? kStatuses[data[1] % std::size(kStatuses)] : 200;
    const std::string body =
        size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string();
    const platform::HttpClient::Response response{status, {}, body};
    const Dictionary dictionary = expectedDictionary(body);

    // The query: its completion runs on the main run loop, which this
    // thread drives.
    const Ending queryEnding = endingOf(flags);
    auto query = std::make_shared<Calls<Dictionary>>();
    PeluSession::sharedInstance().getTransaction(
        "token", "m1", "t1", [query](const Dictionary& value) { query->add(value); });
    auto& main = platform::RunLoop::main();
    harness.end(queryEnding, response,
                [&] { return main.runUntil([&] { return query->count() > 0; }, kGuard); });
    expect(main.runUntil([&] { return query->count() > 0; }, kGuard), "the query completes");
    main.runDue();
    expect(query->count() == 1, "the query completes once");
    const Dictionary expected = queryEnding == Ending::Answered ? dictionary : std::nullopt;
    expect(query->values[0] == expected, "the query gives the body's top-level object or none");

    // The receipt fetch: its completion runs on the client's completion
    // thread, or on a global queue for the time-out.
    const Ending receiptEnding = endingOf(flags >> 2);
    auto receipt = std::make_shared<Calls<Text>>();
    Receipt::sharedInstance().getReceiptText("r1", "m1", "token",
                                             [receipt](const Text& text) { receipt->add(text); });
    harness.end(receiptEnding, response, [&] { return receipt->waitForOne(); });
    expect(receipt->waitForOne(), "the receipt fetch completes");
    expect(receipt->count() == 1, "the receipt fetch completes once");
    const Text raw =
        receiptEnding == Ending::Answered ? expectedReceiptText(dictionary) : std::nullopt;
    const Text& received = receipt->values[0];
    expect(received.has_value() == raw.has_value(),
           "the receipt fetch gives the cardholder's text exactly when the answer holds it");
    if (received) {
        checkLineBreaks(*received, *raw);
    }

    harness.previousQuery = std::move(query);
    harness.previousReceipt = std::move(receipt);
    return 0;
}
