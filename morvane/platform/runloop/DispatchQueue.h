#pragma once

#include <functional>
#include <memory>
#include <string>

namespace morvane::platform {

enum class QualityOfService { UserInteractive, UserInitiated, Default, Utility, Background };

// A queue of tasks. The main queue runs its tasks on the main run loop; the
// global queues are concurrent and served by one shared pool of threads,
// which grows while its threads are blocked (the kit blocks in pinpad reads
// on them: a task that finds no idle thread gets a new one, up to 64; a
// thread idle for 5 s ends); a created queue is serial (one task at a time,
// in order) or concurrent, also served by the pool. A created queue lives
// until its queued tasks have run, also when its last reference goes first.
class DispatchQueue {
  public:
    using Task = std::function<void()>;

    virtual ~DispatchQueue() = default;

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global(QualityOfService qos = QualityOfService::Default);
    static std::shared_ptr<DispatchQueue> create(std::string label, bool concurrent = false);

    // Runs `task` later, never on the caller's stack. Any thread.
    virtual void async(Task task) = 0;
    virtual const std::string& label() const = 0;
};

}  // namespace morvane::platform
