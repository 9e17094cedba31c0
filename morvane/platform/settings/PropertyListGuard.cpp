#include "morvane/platform/settings/PropertyListGuard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace morvane::platform {

namespace {

constexpr std::string_view kBinaryMagic = "bplist";
constexpr std::size_t kHeaderSize = 8;  // "bplist00"
constexpr std::size_t kTrailerSize = 32;

// Object markers: the high nibble is the kind.
constexpr unsigned kData = 0x4;
constexpr unsigned kAsciiText = 0x5;
constexpr unsigned kUtf16Text = 0x6;
constexpr unsigned kArray = 0xA;
constexpr unsigned kSet = 0xC;
constexpr unsigned kDictionary = 0xD;

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The binary form: a header, the objects, a table of their offsets and a
// trailer that gives the sizes of offsets and references, the number of
// objects, the top object and where the table begins.
class BinaryPropertyList {
  public:
    explicit BinaryPropertyList(std::string_view data)
        : bytes_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()) {}

    // References may share objects, but the library copies a shared object
    // for every reference to it: more objects than this, counted the way the
    // library makes them, are refused.
    static constexpr std::uint64_t kMaxParsedObjects = 1 << 20;

    std::optional<std::string> refusal(int maxDepth) {
        if (!readTrailer()) {
            return "malformed binary property list";
        }
        return walk(maxDepth);
    }

  private:
    struct Object {
        unsigned kind = 0;
        std::uint64_t count = 0;
        std::size_t payload = 0;  // where its content or references begin
    };

    bool readTrailer() {
        if (size_ < kHeaderSize + kTrailerSize) {
            return false;
        }
        end_ = size_ - kTrailerSize;
        const unsigned char* trailer = bytes_ + end_;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        top_ = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 ||
            objects_ == 0 || top_ >= objects_ || table_ < kHeaderSize || table_ > end_) {
            return false;
        }
        // The table lies between the objects and the trailer.
        return objects_ <= (end_ - table_) / offsetSize_;
    }

    // The marker of object `index`: its kind, its count and where its
    // content begins, all within the object area.
    bool object(std::uint64_t index, Object& out) const {
        const std::uint64_t offset = bigEndian(bytes_ + table_ + index * offsetSize_, offsetSize_);
        if (offset < kHeaderSize || offset >= table_) {
            return false;
        }
        const unsigned marker = bytes_[offset];
        out.kind = marker >> 4;
        out.count = marker & 0x0F;
        out.payload = static_cast<std::size_t>(offset) + 1;
        std::uint64_t unit = 0;
        switch (out.kind) {
            case kData:
            case kAsciiText:
                unit = 1;
                break;
            case kUtf16Text:
                unit = 2;
                break;
            case kArray:
            case kSet:
                unit = referenceSize_;
                break;
            case kDictionary:
                unit = 2 * static_cast<std::uint64_t>(referenceSize_);
                break;
            default:
                return true;  // no count, no references
        }
        if (out.count == 0x0F) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (out.payload >= table_ || (bytes_[out.payload] >> 4) != 0x1 ||
                (bytes_[out.payload] & 0x0F) > 3) {
                return false;
            }
            const std::size_t width = std::size_t{1} << (bytes_[out.payload] & 0x0F);
            if (out.payload + 1 + width > table_) {
                return false;
            }
            out.count = bigEndian(bytes_ + out.payload + 1, width);
            out.payload += 1 + width;
        }
        return out.payload <= table_ && out.count <= (table_ - out.payload) / unit;
    }

    bool reference(const Object& container, std::uint64_t position, std::uint64_t& out) const {
        out = bigEndian(bytes_ + container.payload + position * referenceSize_, referenceSize_);
        return out < objects_;
    }

    std::optional<std::string> keyRefusal(std::uint64_t index) const {
        Object key;
        if (!object(index, key)) {
            return "malformed binary property list";
        }
        if (key.kind == kAsciiText) {
            if (std::memchr(bytes_ + key.payload, 0, key.count) != nullptr) {
                return "a dictionary key holds U+0000";
            }
            return std::nullopt;
        }
        if (key.kind == kUtf16Text) {
            for (std::uint64_t i = 0; i < key.count; ++i) {
                if (bytes_[key.payload + 2 * i] == 0 && bytes_[key.payload + 2 * i + 1] == 0) {
                    return "a dictionary key holds U+0000";
                }
            }
            return std::nullopt;
        }
        return "a dictionary key is not a text";
    }

    static bool isContainer(const Object& object) {
        return object.kind == kArray || object.kind == kSet || object.kind == kDictionary;
    }

    // Opens a container: its keys are checked, it goes on the path.
    std::optional<std::string> open(std::uint64_t index, const Object& object) {
        if (object.kind == kDictionary) {
            for (std::uint64_t i = 0; i < object.count; ++i) {
                std::uint64_t key = 0;
                if (!reference(object, i, key)) {
                    return "malformed binary property list";
                }
                if (auto refused = keyRefusal(key)) {
                    return refused;
                }
            }
        }
        state_[index] = State::Open;
        // The keys are objects of their own.
        const std::uint64_t keys = object.kind == kDictionary ? object.count : 0;
        path_.push_back({index, object, 0, 0, 1 + keys});
        return std::nullopt;
    }

    // Depth-first from the top object along the references, each object
    // looked at once: its height is kept for the other containers that
    // refer to it.
    std::optional<std::string> walk(int maxDepth) {
        const auto limit = static_cast<std::size_t>(maxDepth);
        const std::string tooDeep = "nested deeper than " + std::to_string(maxDepth) + " levels";
        const std::string tooMany = "more than " + std::to_string(kMaxParsedObjects) + " objects";
        state_.assign(objects_, State::New);
        height_.assign(objects_, 0);
        parsed_.assign(objects_, 0);
        Object top;
        if (!object(top_, top)) {
            return "malformed binary property list";
        }
        if (!isContainer(top)) {
            return std::nullopt;
        }
        if (auto refused = open(top_, top)) {
            return refused;
        }
        while (!path_.empty()) {
            Frame& frame = path_.back();
            // A dictionary's values follow its keys.
            const std::uint64_t first = frame.object.kind == kDictionary ? frame.object.count : 0;
            if (frame.next == frame.object.count) {
                const std::size_t height = frame.tallest + 1;
                const std::uint64_t parsed = frame.parsed;
                height_[frame.index] = height;
                parsed_[frame.index] = parsed;
                state_[frame.index] = State::Done;
                path_.pop_back();
                if (!path_.empty()) {
                    path_.back().tallest = std::max(path_.back().tallest, height);
                    if (!addParsed(path_.back(), parsed)) {
                        return tooMany;
                    }
                }
                continue;
            }
            std::uint64_t child = 0;
            if (!reference(frame.object, first + frame.next, child)) {
                return "malformed binary property list";
            }
            ++frame.next;
            if (state_[child] == State::Open) {
                return "a reference cycle";
            }
            if (state_[child] == State::Done) {
                if (path_.size() + height_[child] > limit) {
                    return tooDeep;
                }
                frame.tallest = std::max(frame.tallest, height_[child]);
                if (!addParsed(frame, parsed_[child])) {
                    return tooMany;
                }
                continue;
            }
            Object object;
            if (!this->object(child, object)) {
                return "malformed binary property list";
            }
            if (!isContainer(object)) {
                state_[child] = State::Done;
                parsed_[child] = 1;
                if (!addParsed(frame, 1)) {
                    return tooMany;
                }
                continue;
            }
            if (path_.size() >= limit) {
                return tooDeep;
            }
            if (auto refused = open(child, object)) {
                return refused;
            }
        }
        return std::nullopt;
    }

    enum class State : unsigned char { New, Open, Done };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next;    // the next reference to follow
        std::size_t tallest;   // the greatest height among its children
        std::uint64_t parsed;  // the objects the library makes for it so far
    };

    // False once `frame` stands for too many objects.
    static bool addParsed(Frame& frame, std::uint64_t objects) {
        frame.parsed += objects;
        return frame.parsed <= kMaxParsedObjects;
    }

    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t end_ = 0;  // where the trailer begins
    unsigned offsetSize_ = 0;
    unsigned referenceSize_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0;
    std::vector<State> state_;
    std::vector<std::size_t> height_;
    std::vector<std::uint64_t> parsed_;
    std::vector<Frame> path_;
};

// The end of the markup that begins at `at` ("<" included), or npos.
std::size_t endOfMarkup(std::string_view text, std::size_t at, std::string_view close) {
    const std::size_t found = text.find(close, at);
    return found == std::string_view::npos ? found : found + close.size();
}

// The end of a tag whose ">" may stand in a quoted attribute value, or in a
// document type's internal subset.
std::size_t endOfTag(std::string_view text, std::size_t at) {
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::optional<std::string> xmlRefusal(std::string_view text, int maxDepth) {
    if (text.find('\0') != std::string_view::npos) {
        return "a NUL byte";
    }
    int depth = 0;
    std::size_t at = text.find('<');
    while (at != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        std::size_t end = 0;
        if (rest.starts_with("<!--")) {
            end = endOfMarkup(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            end = endOfMarkup(text, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            end = endOfMarkup(text, at + 2, "?>");
        } else {
            end = endOfTag(text, at);
            if (end != std::string_view::npos && !rest.starts_with("<!")) {
                if (rest.starts_with("</")) {
                    --depth;
                } else if (text[end - 2] != '/' && ++depth > maxDepth) {
                    return "nested deeper than " + std::to_string(maxDepth) + " levels";
                }
            }
        }
        if (end == std::string_view::npos) {
            return "unterminated markup";
        }
        at = text.find('<', end);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PropertyListGuard::refusal(std::string_view content, int maxDepth) {
    if (content.starts_with(kBinaryMagic)) {
        return BinaryPropertyList(content).refusal(maxDepth);
    }
    return xmlRefusal(content, maxDepth);
}

}  // namespace morvane::platform
