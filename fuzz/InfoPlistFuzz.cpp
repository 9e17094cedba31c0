// The host's Info.plist resource, XML or binary, of any content, read as the
// kit reads the host's information dictionary and the versions in it. It must
// never crash: a file it cannot read gives no dictionary. The file lives in
// the fuzzer's scratch folder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "morvane/engine/JsonText.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/platform/settings/HostApplication.h"
#include "morvane/support/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::platform::HostApplication;
    morvane::fuzz::quietKit();
    morvane::fuzz::writeInput(morvane::fuzz::scratchDirectory() + "/Info.plist", data, size);
    // The kit reads a resource once per resource directory: setting it again
    // makes it read this input.
    HostApplication::setResourceDirectory(morvane::fuzz::scratchDirectory());

    const auto list = HostApplication::resourcePropertyList("Info", "plist");
    const auto info = HostApplication::infoDictionary();
    morvane::fuzz::expect(info.is_object(), "the information dictionary is a dictionary");
    if (list && list->is_object()) {
        // Compared as written: a real that is not a number reads as null.
        morvane::fuzz::expect(morvane::JsonText::dump(info) == morvane::JsonText::dump(*list),
                              "the dictionary is the file's");
    }
    (void)morvane::Version::getVersion();
    (void)morvane::ServerMessages::hostApplicationVersion();
    return 0;
}
