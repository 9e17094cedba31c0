#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morvane/platform/net/HttpClient.h"

namespace morvane::tools {

// A scripted stand-in for the HTTPS client: it records every request and
// answers each with the next scripted Answer (200 with an empty body once the
// script is used up), on a global queue as the real client does. An answer
// of kind Never keeps the completion unanswered (until `answerPending`, or
// for good).
//
// Install it with HttpClient::setShared(fake) and restore the real client
// with HttpClient::setShared(nullptr).
class FakeHttpClient : public platform::HttpClient {
  public:
    struct Answer {
        enum class Kind { Respond, Fail, Never };
        Kind kind = Kind::Respond;
        Response response{200, {}, {}};
        std::optional<platform::Error> error;

        static Answer status(int status, std::string body = {});
        static Answer failure(platform::Error error);
        // A failure as the real client reports one without an answer.
        static Answer networkFailure();
        static Answer never();
    };

    void send(Request request, Completion completion) override;

    // Answers for the next requests, in order (replacing what is left).
    void script(std::vector<Answer> answers);
    void scriptStatuses(const std::vector<int>& statuses);
    std::vector<Request> requests() const;
    // True once at least `count` requests were sent (real-time guard).
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Completes the oldest request that was left unanswered; false when none.
    bool answerPending(const Answer& answer);
    std::size_t pendingCount() const;

  private:
    static void complete(Completion completion, const Answer& answer);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::deque<Answer> script_;
    std::deque<Completion> pending_;
};

}  // namespace morvane::tools
