#include "morvane/platform/runloop/DispatchQueue.h"

#include <chrono>
#include <deque>
#include <utility>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/RunLoop.h"
#include "morvane/platform/runloop/WorkerThreads.h"

namespace morvane::platform {

namespace {

// The threads behind every queue but the main one. A task that finds no idle
// thread starts a new one (up to 64), so tasks that block, as the pinpad
// reads do, never hold up the others. Two idle threads stay for the next
// tasks (a sale's set-up and its confirmation's post find them there); more
// end after 5 s idle.
WorkerThreads& pool() {
    static auto* const threads = new WorkerThreads(
        "morvane-pool", {.maxThreads = 64, .keptIdle = 2, .idleExit = std::chrono::seconds(5)});
    return *threads;
}

class MainQueue final : public DispatchQueue {
  public:
    void async(Task task) override { RunLoop::main().post(std::move(task)); }
    const std::string& label() const override { return label_; }

  private:
    const std::string label_ = "morvane.main-thread";
};

class ConcurrentQueue final : public DispatchQueue {
  public:
    explicit ConcurrentQueue(std::string label) : label_(std::move(label)) {}
    void async(Task task) override { pool().submit(std::move(task)); }
    const std::string& label() const override { return label_; }

  private:
    const std::string label_;
};

// One task at a time, in the order given. While it has tasks the queue keeps
// one pool job that drains them; the job holds the queue alive.
class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}

    void async(Task task) override MORVANE_EXCLUDES(mutex_) {
        bool startDrain = false;
        {
            MutexLock guard(mutex_);
            tasks_.push_back(std::move(task));
            if (!draining_) {
                draining_ = true;
                startDrain = true;
            }
        }
        if (startDrain) {
            pool().submit([self = shared_from_this()] { self->drain(); });
        }
    }

    const std::string& label() const override { return label_; }

  private:
    // Runs the tasks, without the lock held.
    void drain() MORVANE_EXCLUDES(mutex_) {
        for (;;) {
            Task task;
            {
                MutexLock guard(mutex_);
                if (tasks_.empty()) {
                    draining_ = false;
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    const std::string label_;
    Mutex mutex_;
    std::deque<Task> tasks_ MORVANE_GUARDED_BY(mutex_);
    bool draining_ MORVANE_GUARDED_BY(mutex_) = false;
};

const char* globalLabel(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::UserInteractive:
            return "morvane.global.user-interactive";
        case QualityOfService::UserInitiated:
            return "morvane.global.user-initiated";
        case QualityOfService::Default:
            return "morvane.global.default";
        case QualityOfService::Utility:
            return "morvane.global.utility";
        case QualityOfService::Background:
            return "morvane.global.background";
    }
    return "morvane.global.default";
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    // Never destroyed, like the pool: usable during static destruction.
    static const auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService qos) {
    static const auto* queues = [] {
        auto* all = new std::shared_ptr<DispatchQueue>[5];
        for (int i = 0; i < 5; ++i) {
            const auto qos = static_cast<QualityOfService>(i);
            all[i] = std::make_shared<ConcurrentQueue>(globalLabel(qos));
        }
        return all;
    }();
    const int index = static_cast<int>(qos);
    return queues[index >= 0 && index < 5 ? index : static_cast<int>(QualityOfService::Default)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, bool concurrent) {
    if (concurrent) {
        return std::make_shared<ConcurrentQueue>(std::move(label));
    }
    return std::make_shared<SerialQueue>(std::move(label));
}

}  // namespace morvane::platform
