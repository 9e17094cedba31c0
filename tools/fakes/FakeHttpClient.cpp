/*
 * Plays an HTTP client from a queue of scripted answers. `send` records the request and takes the
 * next Answer under `mutex_`, then either passes it to `complete`, which calls the completion on
 * the global queue, or parks the completion in `pending_` until `answerPending` takes it out.
 * `script` fills the queue, while `requests`, `waitForRequests` and `pendingCount` let a test on
 * another thread see how far the code has got. Completions run without `mutex_` held, so one may
 * send the next request.
 */
#include "fakes/FakeHttpClient.h"

#include <utility>

#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::tools {

using platform::Error;

FakeHttpClient::Answer FakeHttpClient::Answer::status(int status, std::string body) {
    Answer answer;
    answer.response = Response{status, {}, std::move(body)};
    return answer;
}

FakeHttpClient::Answer FakeHttpClient::Answer::failure(Error error) {
    Answer answer;
    answer.kind = Kind::Fail;
    answer.error = std::move(error);
    return answer;
}

FakeHttpClient::Answer FakeHttpClient::Answer::networkFailure() {
    return failure(Error("HttpClient", 1,
                         {{Error::kLocalizedDescriptionKey, "Network error: Connection refused"}}));
}

FakeHttpClient::Answer FakeHttpClient::Answer::never() {
    Answer answer;
    answer.kind = Kind::Never;
    return answer;
}

void FakeHttpClient::send(Request request, Completion completion) {
    // A default Answer is already a 200 with no body, so a used-up script needs no branch of its
    // own. With the script {500, never}, the first request gets 500, the second is parked and the
    // third gets 200.
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
        // Parked under the same lock that records the request: once `waitForRequests(1)` has seen
        // an unanswered request, `pendingCount()` already includes it.
        if (answer.kind == Answer::Kind::Never) {
            pending_.push_back(std::move(completion));
        }
    }
    changed_.notify_all();
    // Requests are sent from a pool thread: a test pumping the main loop
    // until a request is seen is woken by it, answered or not.
    platform::DispatchQueue::main()->async([] {});
    if (answer.kind != Answer::Kind::Never) {
        complete(std::move(completion), answer);
    }
}

void FakeHttpClient::complete(Completion completion, const Answer& answer) {
    // The answer is captured by value because the block runs after the caller's reference may have
    // ended.
    platform::DispatchQueue::global()->async([completion = std::move(completion), answer] {
        if (!completion) {
            return;
        }
        if (answer.kind == Answer::Kind::Fail) {
            completion(std::nullopt, answer.error);
        } else {
            completion(answer.response, std::nullopt);
        }
    });
}

void FakeHttpClient::script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces the unused answers only; recorded requests and parked completions stay as they are.
    script_.assign(std::make_move_iterator(answers.begin()),
                   std::make_move_iterator(answers.end()));
}

void FakeHttpClient::scriptStatuses(const std::vector<int>& statuses) {
    std::vector<Answer> answers;
    for (int status : statuses) {
        answers.push_back(Answer::status(status));
    }
    script(std::move(answers));
}

std::vector<FakeHttpClient::Request> FakeHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeHttpClient::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count runs from construction, as `requests_` is never cleared. Requests sent before the
    // call therefore count, and a `count` of 0 returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeHttpClient::answerPending(const Answer& answer) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            return false;
        }
        // Taken out under the lock, so two callers can't complete the same request.
        completion = std::move(pending_.front());
        pending_.pop_front();
    }
    complete(std::move(completion), answer);
    return true;
}

std::size_t FakeHttpClient::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace morvane::tools
