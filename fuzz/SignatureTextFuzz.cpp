// The "v03" signature text reader on any text, as it reads a signature kept
// or handed over as text: it must never crash, must leave the path alone
// when it refuses the text, and what it reads must come back the same
// through the writer and the reader again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "morvane/services/SignaturePath.h"
#include "morvane/services/SignatureText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::SignaturePath;
    using morvane::SignatureText;
    using morvane::fuzz::expect;
    const std::string text(reinterpret_cast<const char*>(data), size);

    SignaturePath path;
    if (!SignatureText::read(text, path)) {
        expect(path.isEmpty(), "a refused text adds nothing to the path");
        return 0;
    }
    // The reader gives moves, lines and cubic curves of whole coordinates in
    // 0-255: the writer keeps every one of them.
    const std::string written = SignatureText::write(path);
    expect(path.isEmpty() == written.empty(), "only an empty path writes as the empty text");
    if (path.isEmpty()) {
        return 0;
    }
    SignaturePath again;
    expect(SignatureText::read(written, again), "the writer's text reads back");
    expect(again == path, "the writer's text reads back as the same path");
    return 0;
}
