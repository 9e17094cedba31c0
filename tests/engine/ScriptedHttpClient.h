/*
 * Plays scripted outcomes back first in, first out, one for each send(), and keeps the requests
 * for later inspection. Completions run from the global DispatchQueue with the mutex released, so
 * a completion may call send() again without deadlock. Those of never() outcomes wait in parked_
 * until answerParked() takes them one at a time.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"

namespace morvane::testing {

// An HTTP client that records each request and answers it, on a pool
// thread, with the next scripted outcome: a status, no answer at all (an
// error, as for a failed connection), or nothing ever. Without a script it
// answers 200.
class ScriptedHttpClient : public platform::HttpClient {
  public:
    // The member defaults are what make an empty script answer 200: send() starts from a default
    // Outcome and replaces it only when one is queued.
    struct Outcome {
        enum Kind { Status, NoAnswer, Never } kind = Status;
        int status = 200;
    };
    static Outcome status(int code) { return {Outcome::Status, code}; }
    static Outcome noAnswer() { return {Outcome::NoAnswer, 0}; }
    static Outcome never() { return {Outcome::Never, 0}; }

    // Appends to outcomes not yet used; it doesn't replace them.
    void script(std::vector<Outcome> outcomes) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& outcome : outcomes) {
            script_.push_back(outcome);
        }
    }

    void send(Request request, Completion completion) override {
        Outcome outcome;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recording and taking the outcome share one critical section, so the nth recorded
            // request gets the nth scripted outcome even when sends overlap.
            requests_.push_back(request);
            if (!script_.empty()) {
                outcome = script_.front();
                script_.pop_front();
            }
        }
        if (outcome.kind == Outcome::Never) {
            std::lock_guard<std::mutex> lock(mutex_);
            parked_.push_back(std::move(completion));
            return;
        }
        // The task captures copies and not the client, so it doesn't depend on the client's
        // lifetime.
        platform::DispatchQueue::global()->async([outcome, completion = std::move(completion)] {
            if (outcome.kind == Outcome::NoAnswer) {
                completion(std::nullopt, platform::Error("NSURLErrorDomain", -1004));
                return;
            }
            Response response;
            response.status = outcome.status;
            response.headers = {{"Content-Length", "0"}};
            completion(response, std::nullopt);
        });
    }

    // Answers the oldest request scripted with never().
    void answerParked(int status) {
        Completion completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A call made before anything is parked is dropped, not remembered, so wait for the
            // request first.
            if (parked_.empty()) {
                return;
            }
            completion = std::move(parked_.front());
            parked_.erase(parked_.begin());
        }
        platform::DispatchQueue::global()->async([status, completion = std::move(completion)] {
            Response response;
            response.status = status;
            completion(response, std::nullopt);
        });
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Outcome> script_;
    std::vector<Request> requests_;
    std::vector<Completion> parked_;
};

}  // namespace morvane::testing
