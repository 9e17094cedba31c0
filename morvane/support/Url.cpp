/*
 * Holds the four host names in one lock-guarded record and builds the request and socket URLs from
 * them. A new set of names is validated whole before it replaces the old one, and the builders
 * fetch a fresh copy on each call, so a change shows in the next URL built. The REST builders
 * stack: the base gives the marketplace URL, which the receipt and plain transaction URLs extend.
 * Builders percent-encode ids but refuse none, so the path segment check has to run before them.
 */
#include "morvane/support/Url.h"

#include "morvane/platform/core/Error.h"
#include "morvane/platform/core/Hex.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/net/TlsContext.h"
#include "morvane/support/PLog.h"

namespace morvane {

namespace {

struct HostSettings {
    platform::Mutex mutex;
    Url::Hosts hosts MORVANE_GUARDED_BY(mutex){"api.example.com", "payments.example.com",
                                               "tavo.example.com", "logs.example.com"};
};

// Made on first use and never deleted, so the mutex and the names stay valid even for a call made
// while static objects are being destroyed.
HostSettings& settings() {
    static HostSettings* const instance = new HostSettings;
    return *instance;
}

bool isAlphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A DNS name or an IPv4 address: dot-separated labels of letters, digits,
// "-" and "_", none empty (a single trailing dot allowed), at most 253
// characters.
bool isDnsName(std::string_view name) {
    // The dot goes before the length test, so the 253 characters are counted without it; "." alone
    // becomes empty and is refused.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    // Length of the label being read. A dot that finds it at 0 is a leading or doubled one, as in
    // "a..b".
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        if (!isAlphanumeric(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
        if (++label > 63) {
            return false;
        }
    }
    // Still 0 when the name ends in a dot here, as "a.." does after losing just one.
    return label > 0;
}

// A bracketed IPv6 address: hexadecimal digits, ":" and "." (an IPv4 tail).
bool isIpv6Literal(std::string_view text) {
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    bool colon = false;
    for (const char c : inside) {
        if (c == ':') {
            colon = true;
        } else if (c != '.' && platform::Hex::digitValue(c) < 0) {
            return false;
        }
    }
    return colon;
}

// 1 to 65535, in at most five digits.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    // Five digits reach at most 99999, so the sum cannot overflow. "65536" fails only at the range
    // test below, and leading zeros are accepted: "00080" is 80.
    unsigned value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool isUnreserved(unsigned char c) {
    return isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isFormUnreserved(unsigned char c) {
    return isAlphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

// Every byte that `keep` refuses as "%XX" (a blank as "+" when
// `blankAsPlus`).
std::string percentEncoded(const std::string& text, bool (*keep)(unsigned char), bool blankAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and index outside the digit
        // table; as unsigned, 0xE9 gives "%E9".
        const auto u = static_cast<unsigned char>(c);
        if (keep(u)) {
            result.push_back(c);
        } else if (blankAsPlus && c == ' ') {
            // A real "+" is refused by the form filter and becomes "%2B", so it stays distinct
            // from a blank: "a b+c" gives "a+b%2Bc".
            result.push_back('+');
        } else {
            result.push_back('%');
            result.push_back(kHex[u >> 4]);
            result.push_back(kHex[u & 0x0F]);
        }
    }
    return result;
}

}  // namespace

bool Url::isHostName(std::string_view host) {
    std::string_view name = host;
    // The bracket decides where the name ends: an IPv6 address has colons of its own, so its port
    // is looked for only after the "]". Otherwise the first colon ends the name, and an
    // unbracketed "::1" leaves an empty name, which is refused.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        if (!isIpv6Literal(name)) {
            return false;
        }
    } else {
        name = host.substr(0, host.find(':'));
        if (!isDnsName(name)) {
            return false;
        }
    }
    const std::string_view rest = host.substr(name.size());
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
}

void Url::setHosts(const Hosts& hosts) {
    // A value that is not a bare host name would otherwise send the kit's
    // requests and links to another place than the host meant (or be
    // dropped without a word): the whole call is refused, and says which
    // field. The value stays out of the line and the error: a mistaken one
    // may hold a password.
    const std::pair<const char*, const std::string*> fields[] = {
        {"rest", &hosts.rest},
        {"confirm", &hosts.confirm},
        {"socket", &hosts.socket},
        {"logsSocket", &hosts.logsSocket},
    };
    for (const auto& [field, value] : fields) {
        if (!isHostName(*value)) {
            platform::Error error(INVALID_HOST_DOMAIN, INVALID_HOST_CODE,
                                  {{platform::Error::kLocalizedDescriptionKey,
                                    std::string("The ") + field + " host is not a bare host name"},
                                   {"field", field}});
            PLog::error("Hosts refused", error);
            throw platform::ErrorException(std::move(error));
        }
    }
    {
        // Reached only once all four names have passed. They are replaced under a single lock, so
        // a reader cannot see names from two calls mixed, and the lock is released before the TLS
        // set-up is started.
        HostSettings& s = settings();
        platform::MutexLock lock(s.mutex);
        s.hosts = hosts;
    }
    // The kit will connect there: its TLS set-up is made meanwhile, off the
    // host's thread, rather than in the first sale.
    platform::TlsContext::prepareInBackground();
}

// Returns a copy made under the lock; a reference would be read after the lock is gone, while
// another thread may be replacing the strings.
Url::Hosts Url::hosts() {
    HostSettings& s = settings();
    platform::MutexLock lock(s.mutex);
    return s.hosts;
}

std::string Url::REST_BASE() {
    return "https://" + hosts().rest + "/";
}

std::string Url::CONFIRM_BASE() {
    return "https://" + hosts().confirm + "/tavo/asyncrc/";
}

std::string Url::SOCKET_BASE() {
    return "wss://" + hosts().socket + "/ios/";
}

std::string Url::LOGS_SOCKET_BASE() {
    return "wss://" + hosts().logsSocket + "/ios/";
}

std::string Url::marketplaceUrl(const std::string& marketplaceId) {
    return REST_BASE() + V1 + MARKETPLACES + encodePathSegment(marketplaceId);
}

std::string Url::receiptUrl(const std::string& marketplaceId, const std::string& receiptId) {
    return marketplaceUrl(marketplaceId) + RECEIPTS + encodePathSegment(receiptId);
}

std::string Url::receiptEmailUrl(const std::string& marketplaceId, const std::string& receiptId) {
    return receiptUrl(marketplaceId, receiptId) + EMAILS;
}

std::string Url::receiptTextsUrl(const std::string& marketplaceId, const std::string& receiptId) {
    return receiptUrl(marketplaceId, receiptId) + TEXTS;
}

std::string Url::transactionUrl(const std::string& marketplaceId,
                                const std::string& transactionId) {
    return marketplaceUrl(marketplaceId) + TRANSACTIONS + encodePathSegment(transactionId);
}

// Starts from the confirm host and has no "v1/", so it spells out the marketplace part instead of
// extending marketplaceUrl.
std::string Url::asyncTransactionUrl(const std::string& marketplaceId, const std::string& sellerId,
                                     const std::string& transactionId) {
    return CONFIRM_BASE() + MARKETPLACES + encodePathSegment(marketplaceId) + SELLERS +
           encodePathSegment(sellerId) + TRANSACTIONS + encodePathSegment(transactionId);
}

std::string Url::terminalSocketUrl() {
    return SOCKET_BASE();
}

std::string Url::logsSocketUrl() {
    return LOGS_SOCKET_BASE();
}

// A dot is unreserved, so ".." comes out unchanged: encoding alone does not keep an id in its
// place, which is why isPathSegment exists.
std::string Url::encodePathSegment(const std::string& segment) {
    return percentEncoded(segment, isUnreserved, false);
}

std::string Url::encodeFormComponent(const std::string& text) {
    return percentEncoded(text, isFormUnreserved, true);
}

bool Url::isPathSegment(std::string_view value) {
    if (value == "." || value == "..") {
        return false;
    }
    // The tests below look at the decoded form, so "a%2Fb" is refused just as "a/b" is. A
    // malformed escape such as "%zz" is left as it stands and passes.
    const std::string decoded = decodePercentEscapes(std::string(value));
    if (decoded.find_first_of("/\\?#") != std::string::npos) {
        return false;
    }
    return decoded != "." && decoded != "..";
}

bool Url::checkPathSegments(std::string_view operation, std::initializer_list<Argument> arguments) {
    // Stops at the first refused argument, so one call writes at most one error line.
    for (const auto& [name, value] : arguments) {
        if (!isPathSegment(value)) {
            const std::string argument(name);
            PLog::error(std::string(operation) + " refused",
                        platform::Error("Url", 1,
                                        {{platform::Error::kLocalizedDescriptionKey,
                                          "The argument " + argument +
                                              " is not one path segment: nothing was sent"},
                                         {"argument", argument}}));
            return false;
        }
    }
    return true;
}

std::string Url::decodePercentEscapes(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and hexadecimal before anything is consumed: a final "%4"
        // and a "%zz" are copied through character by character.
        const int high =
            text[i] == '%' && i + 2 < text.size() ? platform::Hex::digitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? platform::Hex::digitValue(text[i + 2]) : -1;
        if (low >= 0) {
            decoded.push_back(static_cast<char>(high * 16 + low));
            // Steps over the two digits, so decoded output is not scanned again: "%252F" becomes
            // "%2F", not "/".
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

}  // namespace morvane
