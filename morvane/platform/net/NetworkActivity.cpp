#include "morvane/platform/net/NetworkActivity.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/runloop/WorkerThreads.h"

namespace morvane::platform {

namespace {

struct Registry {
    Mutex mutex;
    std::condition_variable ended;
    // Every piece of work registered, with its stop.
    std::map<std::uint64_t, std::function<void()>> stops MORVANE_GUARDED_BY(mutex);
    std::uint64_t nextId MORVANE_GUARDED_BY(mutex) = 0;
    bool exiting MORVANE_GUARDED_BY(mutex) = false;
};

// Never destroyed: work may end during static destruction.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// The pieces of work that the calling thread carries (Token::enter).
thread_local std::size_t carriedHere = 0;

// The threads that carry the work of runDetached: each link's worker and
// each request's thread for as long as the work lasts, then the next one.
// Two idle threads stay for the next sale's link and request; more end after
// 5 s idle. Never destroyed, like the registry.
constexpr const char* kCarrierName = "morvane-net";

WorkerThreads& carriers() {
    static auto* const threads =
        new WorkerThreads(kCarrierName, {.maxThreads = std::numeric_limits<std::size_t>::max(),
                                         .keptIdle = 2,
                                         .idleExit = std::chrono::seconds(5)});
    return *threads;
}

void stopAllAtExit() {
    Registry& r = registry();
    std::vector<std::function<void()>> stops;
    {
        MutexLock lock(r.mutex);
        r.exiting = true;
        for (const auto& [id, stop] : r.stops) {
            if (stop) {
                stops.push_back(stop);
            }
        }
    }
    for (const auto& stop : stops) {
        stop();
    }
    UniqueLock lock(r.mutex);
    r.ended.wait_for(lock.native(), NetworkActivity::kExitGrace,
                     [&r]() MORVANE_REQUIRES(r.mutex) { return r.stops.size() <= carriedHere; });
}

// Registers stopAllAtExit right after OpenSSL's own exit handler (which
// OPENSSL_init_ssl registers unless an earlier call did): exit handlers run
// in the reverse order, so the kit's work stops before OpenSSL cleans up.
void registerExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        std::atexit(stopAllAtExit);
    });
}

}  // namespace

NetworkActivity::Token::~Token() {
    Registry& r = registry();
    {
        MutexLock lock(r.mutex);
        r.stops.erase(id_);
    }
    r.ended.notify_all();
}

void NetworkActivity::Token::enter() const {
    ++carriedHere;
}

void NetworkActivity::Token::leave() const {
    --carriedHere;
}

std::shared_ptr<NetworkActivity::Token> NetworkActivity::begin(std::function<void()> stop) {
    registerExitHandler();
    Registry& r = registry();
    MutexLock lock(r.mutex);
    if (r.exiting) {
        return nullptr;
    }
    const std::uint64_t id = r.nextId++;
    r.stops.emplace(id, std::move(stop));
    return std::shared_ptr<Token>(new Token(id));
}

bool NetworkActivity::runDetached(const char* name, std::function<void()> stop,
                                  std::function<void()> run) {
    auto work = begin(std::move(stop));
    if (!work) {
        return false;
    }
    return carriers().submit([name, work = std::move(work), run = std::move(run)]() mutable {
        pthread_setname_np(pthread_self(), name);
        work->enter();
        run();
        run = nullptr;
        work->leave();
        work.reset();
        pthread_setname_np(pthread_self(), kCarrierName);
    });
}

std::size_t NetworkActivity::active() {
    Registry& r = registry();
    MutexLock lock(r.mutex);
    return r.stops.size();
}

bool NetworkActivity::exiting() {
    Registry& r = registry();
    MutexLock lock(r.mutex);
    return r.exiting;
}

}  // namespace morvane::platform
