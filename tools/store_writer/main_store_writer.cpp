// Writes to a key-value store until it is killed, for the crash tests of
// the store's batches and of the confirmation outbox.
//
//     store_writer <path of the store's file>
//
// One thread stores batches of the keys "a", "b" and "c", all three the
// same number, counting up from what the file holds; another stores
// "other", counting up as well. After each call has returned it prints
// "batch <n>" or "other <n>" (one write per line), so that whoever kills it
// knows what a completed call stored.
//
//     store_writer --sales <path of the store's file>
//
// Keeps the records of approved card sales "t-<n>" as a card result does,
// n counting up from 1: the sale's reversal before its completion, then its
// confirm in the reversal's place, then the session's END, which lets the
// confirm go. It prints "reversal <n>", "confirm <n>" or "ended <n>" once
// each step is on disk.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "morvane/engine/ConfirmationOutbox.h"
#include "morvane/engine/ConfirmationRecord.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/terminal/PP.h"

namespace {

using morvane::platform::KeyValueStore;

void say(const std::string& what, std::int64_t n) {
    const std::string line = what + " " + std::to_string(n) + "\n";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::int64_t next(const KeyValueStore& store, const std::string& key) {
    const auto value = store.get(key);
    return value && value->is_number_integer() ? value->get<std::int64_t>() + 1 : 1;
}

// The sales of --sales, one after the other.
int keepSales(const std::string& path) {
    using morvane::ConfirmationOutbox;
    using morvane::ConfirmationRecord;
    KeyValueStore::setStandard(std::make_shared<KeyValueStore>(path));
    auto& outbox = ConfirmationOutbox::shared();
    for (std::int64_t n = 1;; ++n) {
        const std::string tid = "t-" + std::to_string(n);
        const auto reversal = ConfirmationRecord::make(morvane::rawValue(morvane::PP::PP_CANCEL),
                                                       "", tid, "m1", "s1", false);
        if (!outbox.keep(reversal).onDisk) {
            return 1;
        }
        say("reversal", n);
        const auto confirm = ConfirmationRecord::make(0, "0123456789", tid, "m1", "s1", true);
        if (!outbox.keep(confirm, reversal).confirms()) {
            return 1;
        }
        say("confirm", n);
        outbox.sessionEnded(nullptr, tid);
        say("ended", n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--sales") {
        return keepSales(argv[2]);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_writer [--sales] <path>\n");
        return 2;
    }
    KeyValueStore store(argv[1]);
    std::thread batches([&store] {
        for (std::int64_t n = next(store, "a");; ++n) {
            {
                KeyValueStore::Batch batch(store);
                for (const char* key : {"a", "b", "c"}) {
                    store.set(key, n);
                }
            }
            say("batch", n);
        }
    });
    std::thread other([&store] {
        for (std::int64_t n = next(store, "other");; ++n) {
            store.set("other", n);
            say("other", n);
        }
    });
    batches.join();
    other.join();
    return 0;
}
