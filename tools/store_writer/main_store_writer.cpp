// Writes to a key-value store until it is killed, for the crash test of
// the store's batches: one thread stores batches of the keys "a", "b" and
// "c", all three the same number, counting up from what the file holds;
// another stores "other", counting up as well. After each call has
// returned it prints "batch <n>" or "other <n>" (one write per line), so
// that whoever kills it knows what a completed call stored.
//
//     store_writer <path of the store's file>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "morvane/platform/settings/KeyValueStore.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_writer <path>\n");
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
