#include "morvane/platform/text/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <vector>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isAsciiByte(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

bool isAscii(std::string_view bytes) {
    for (const char c : bytes) {
        if (!isAsciiByte(c)) {
            return false;
        }
    }
    return true;
}

// Decodes one scalar at `pos` and advances `pos`. A bad sequence decodes as
// U+FFFD and consumes its maximal valid prefix (at least one byte), so that
// the byte which broke it starts the next sequence. Returns false for a bad
// sequence.
bool decodeOne(std::string_view bytes, std::size_t& pos, char32_t& out) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = byteAt(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    std::size_t need = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong three-byte forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;  // no overlong four-byte forms
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // A continuation byte, an overlong two-byte lead (C0, C1) or F5..FF.
        out = kReplacement;
        ++pos;
        return false;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= bytes.size()) {
            out = kReplacement;
            pos = i;
            return false;
        }
        const unsigned b = byteAt(i);
        const unsigned lo = k == 0 ? low : 0x80;
        const unsigned hi = k == 0 ? high : 0xBF;
        if (b < lo || b > hi) {
            out = kReplacement;
            pos = i;
            return false;
        }
        value = (value << 6) | (b & 0x3F);
    }
    out = value;
    pos = i;
    return true;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = kReplacement;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

icu::UnicodeString toUnicodeString(std::string_view text) {
    const std::u32string scalars = Text::scalars(text);
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                         static_cast<int32_t>(scalars.size()));
}

// Break iterators are costly to create and not safe to share between
// threads at once: callers borrow one from this pool and give it back, so
// that each is made once and no thread keeps one of its own. Never
// destroyed: threads still running at exit split texts too.
class BreakPool {
  public:
    static BreakPool& shared() {
        static BreakPool* const pool = new BreakPool;
        return *pool;
    }

    // None when ICU has no break data.
    std::unique_ptr<icu::BreakIterator> take() MORVANE_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (unavailable_) {
                return nullptr;
            }
            if (!idle_.empty()) {
                auto it = std::move(idle_.back());
                idle_.pop_back();
                return it;
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            MutexLock lock(mutex_);
            unavailable_ = true;
            return nullptr;
        }
        return it;
    }

    void give(std::unique_ptr<icu::BreakIterator> it) MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        idle_.push_back(std::move(it));
    }

  private:
    Mutex mutex_;
    std::vector<std::unique_ptr<icu::BreakIterator>> idle_ MORVANE_GUARDED_BY(mutex_);
    bool unavailable_ MORVANE_GUARDED_BY(mutex_) = false;
};

// A break iterator borrowed for one use.
class CharacterBreaks {
  public:
    CharacterBreaks() : it_(BreakPool::shared().take()) {}
    ~CharacterBreaks() {
        if (it_) {
            BreakPool::shared().give(std::move(it_));
        }
    }
    CharacterBreaks(const CharacterBreaks&) = delete;
    CharacterBreaks& operator=(const CharacterBreaks&) = delete;

    icu::BreakIterator* get() const { return it_.get(); }

  private:
    std::unique_ptr<icu::BreakIterator> it_;
};

// Calls `each(start, end)` for every extended grapheme cluster of `text`,
// with UTF-16 offsets into `unicode`, until `each` returns false.
template <typename Each>
void forEachCluster(const icu::UnicodeString& unicode, Each each) {
    const CharacterBreaks lease;
    icu::BreakIterator* breaks = lease.get();
    if (breaks == nullptr) {
        // Without ICU's break data, count code points rather than nothing.
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
            if (!each(i, unicode.moveIndex32(i, 1))) {
                return;
            }
        }
        return;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        if (!each(start, end)) {
            return;
        }
    }
}

// Pure ASCII needs no break iterator: every byte is a character of its own,
// except that CR followed by LF is one.
template <typename Each>
void forEachAsciiCluster(std::string_view text, Each each) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length =
            (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        each(i, length);
        i += length;
    }
}

// The ASCII characters that begin `text`, at most `limit` of them, each
// given to `each(at, length)`: an ASCII character ends where the next byte
// is ASCII too (CR LF is one character); before any other byte (a combining
// mark, say) the break rules decide. The answer: the offset reached, a
// character boundary from which the break rules may take over, over the
// rest of the text alone.
template <typename Each>
std::size_t forEachLeadingAsciiCluster(std::string_view text, std::size_t limit, Each each) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < limit && at < text.size() && isAsciiByte(text[at])) {
        const std::size_t length =
            (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
        if (at + length < text.size() && !isAsciiByte(text[at + length])) {
            break;
        }
        each(at, length);
        ++count;
        at += length;
    }
    return at;
}

}  // namespace

bool Text::isValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < bytes.size()) {
        if (!decodeOne(bytes, pos, c)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> Text::characters(std::string_view text) {
    std::vector<std::string> result;
    if (isAscii(text)) {
        result.reserve(text.size());
        forEachAsciiCluster(text, [&](std::size_t at, std::size_t length) {
            result.emplace_back(text.substr(at, length));
        });
        return result;
    }
    const icu::UnicodeString unicode = toUnicodeString(text);
    forEachCluster(unicode, [&](int32_t start, int32_t end) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        result.push_back(std::move(cluster));
        return true;
    });
    return result;
}

std::vector<std::string> Text::characters(std::string_view text, std::size_t limit) {
    std::vector<std::string> result;
    const std::size_t at =
        forEachLeadingAsciiCluster(text, limit, [&](std::size_t start, std::size_t length) {
            result.emplace_back(text.substr(start, length));
        });
    if (result.size() == limit || at == text.size()) {
        return result;
    }
    const icu::UnicodeString unicode = toUnicodeString(text.substr(at));
    forEachCluster(unicode, [&](int32_t start, int32_t end) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        result.push_back(std::move(cluster));
        return result.size() < limit;
    });
    return result;
}

std::string_view Text::prefix(std::string_view text, std::size_t limit) {
    // Split as characters(text, limit) splits it: the leading ASCII
    // characters, then the break rules over the rest alone.
    std::size_t count = 0;
    std::size_t at =
        forEachLeadingAsciiCluster(text, limit, [&](std::size_t, std::size_t) { ++count; });
    if (count == limit || at == text.size()) {
        return text.substr(0, at);
    }
    const icu::UnicodeString unicode = toUnicodeString(text.substr(at));
    int32_t end = 0;
    forEachCluster(unicode, [&](int32_t, int32_t clusterEnd) {
        end = clusterEnd;
        return ++count < limit;
    });
    // Back from UTF-16 units to the text's bytes: the scalars before `end`,
    // each decoded again as toUnicodeString decoded it.
    const int32_t scalarCount = unicode.countChar32(0, end);
    char32_t c = 0;
    for (int32_t i = 0; i < scalarCount; ++i) {
        decodeOne(text, at, c);
    }
    return text.substr(0, at);
}

std::size_t Text::characterCount(std::string_view text) {
    std::size_t count = 0;
    if (isAscii(text)) {
        forEachAsciiCluster(text, [&](std::size_t, std::size_t) { ++count; });
        return count;
    }
    const icu::UnicodeString unicode = toUnicodeString(text);
    forEachCluster(unicode, [&](int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::u32string Text::scalars(std::string_view text) {
    std::u32string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < text.size()) {
        decodeOne(text, pos, c);
        result.push_back(c);
    }
    return result;
}

std::string Text::fromScalars(const std::u32string& scalars) {
    std::string result;
    result.reserve(scalars.size());
    for (const char32_t c : scalars) {
        appendUtf8(result, c);
    }
    return result;
}

bool Text::isControl(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool Text::hasControlCharacter(std::string_view text) {
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < text.size()) {
        if (decodeOne(text, pos, c) && isControl(c)) {
            return true;
        }
    }
    return false;
}

std::string Text::escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!decodeOne(text, pos, c)) {
            for (std::size_t i = start; i < pos; ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                result += "\\x";
                result.push_back(kHex[byte >> 4]);
                result.push_back(kHex[byte & 0xF]);
            }
        } else if (isControl(c)) {
            result += "\\u00";
            result.push_back(kHex[(c >> 4) & 0xF]);
            result.push_back(kHex[c & 0xF]);
        } else if (c == '\\') {
            result += "\\\\";
        } else {
            result.append(text.substr(start, pos - start));
        }
    }
    return result;
}

std::string Text::toLower(std::string_view text) {
    if (isAscii(text)) {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }
    icu::UnicodeString unicode = toUnicodeString(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

}  // namespace morvane::platform
