#include "morvane/support/Url.h"

#include <mutex>

#include "morvane/platform/core/Hex.h"
#include "morvane/platform/net/TlsContext.h"

namespace morvane {

namespace {

struct HostSettings {
    std::mutex mutex;
    Url::Hosts hosts{"api.example.com", "payments.example.com", "tavo.example.com",
                     "logs.example.com"};
};

HostSettings& settings() {
    static HostSettings* const instance = new HostSettings;
    return *instance;
}

// A host setting must be a bare authority ("host" or "host:port"): anything
// that could end the authority early (a path, a query, a fragment, user
// information, a blank) would let the setting redirect the kit's requests.
bool isPlainAuthority(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
            return false;
        }
    }
    return true;
}

void assignIfValid(std::string& field, const std::string& value) {
    if (isPlainAuthority(value)) {
        field = value;
    }
}

bool isAlphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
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
        const auto u = static_cast<unsigned char>(c);
        if (keep(u)) {
            result.push_back(c);
        } else if (blankAsPlus && c == ' ') {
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

void Url::setHosts(const Hosts& hosts) {
    {
        HostSettings& s = settings();
        std::lock_guard lock(s.mutex);
        assignIfValid(s.hosts.rest, hosts.rest);
        assignIfValid(s.hosts.confirm, hosts.confirm);
        assignIfValid(s.hosts.socket, hosts.socket);
        assignIfValid(s.hosts.logsSocket, hosts.logsSocket);
    }
    // The kit will connect there: its TLS set-up is made meanwhile, off the
    // host's thread, rather than in the first sale.
    platform::TlsContext::prepareInBackground();
}

Url::Hosts Url::hosts() {
    HostSettings& s = settings();
    std::lock_guard lock(s.mutex);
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

std::string Url::encodePathSegment(const std::string& segment) {
    return percentEncoded(segment, isUnreserved, false);
}

std::string Url::encodeFormComponent(const std::string& text) {
    return percentEncoded(text, isFormUnreserved, true);
}

std::string Url::decodePercentEscapes(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high =
            text[i] == '%' && i + 2 < text.size() ? platform::Hex::digitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? platform::Hex::digitValue(text[i + 2]) : -1;
        if (low >= 0) {
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

}  // namespace morvane
