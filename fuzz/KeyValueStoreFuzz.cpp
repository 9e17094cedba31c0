// The host's key-value store opening a file of any content, as it finds one
// left on disk by an earlier process or another program. It must open (a
// file it cannot read is moved aside and reads as empty), hand out the
// values it read, and write them back so that a second open reads the same.
// Everything lives in the fuzzer's scratch folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "morvane/platform/settings/KeyValueStore.h"
#include "morvane/support/UserDefaultsUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::fuzz::expect;
    using morvane::platform::KeyValueStore;
    morvane::fuzz::quietKit();
    // A fresh folder each run: a file moved aside does not pile up.
    const std::string folder = morvane::fuzz::scratchDirectory() + "/store";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/defaults.json";
    morvane::fuzz::writeInput(path, data, size);

    // The keys the kit itself reads and writes.
    static constexpr const char* kKeys[] = {
        morvane::UserDefaultsUtils::marketplaceIdKey, morvane::UserDefaultsUtils::sellerIdKey,
        morvane::UserDefaultsUtils::transactionPendingConfirmRevertKey,
        morvane::UserDefaultsUtils::timerCanExecuteKey};
    KeyValueStore store(path);
    // A write rewrites the whole file with what was read.
    store.set("fuzz", 1);
    const KeyValueStore reopened(path);
    const auto value = reopened.get("fuzz");
    expect(value && *value == 1, "a value set reads back after a reopen");
    for (const char* key : kKeys) {
        expect(reopened.get(key) == store.get(key), "a value read comes back after a write");
    }
    return 0;
}
