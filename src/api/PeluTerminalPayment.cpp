/*
 * Keeps one process-wide optional byte buffer behind a mutex. Both getters return a copy made
 * under the lock, so a later store cannot change what a caller already holds.
 */
#include "api/PeluTerminalPayment.h"

#include <mutex>

#include "support/PLog.h"

namespace morvane {

namespace {

struct RetryBuffer {
    std::mutex mutex;
    std::optional<Bytes> bytes;
};

RetryBuffer& retryBuffer() {
    static RetryBuffer buffer;
    return buffer;
}

}  // namespace

std::optional<Bytes> PeluTerminalPayment::getCommandRetry() {
    PLog::info("Get Command Retry");
    return commandRetry();
}

std::optional<Bytes> PeluTerminalPayment::commandRetry() {
    auto& buffer = retryBuffer();
    std::lock_guard lock(buffer.mutex);
    return buffer.bytes;
}

void PeluTerminalPayment::setCommandRetry(std::optional<Bytes> bytes) {
    auto& buffer = retryBuffer();
    // Declared outside the locked block so that the old bytes are freed after the mutex is
    // released.
    std::optional<Bytes> previous;
    {
        std::lock_guard lock(buffer.mutex);
        previous.swap(buffer.bytes);
        buffer.bytes = std::move(bytes);
    }
}

}  // namespace morvane
