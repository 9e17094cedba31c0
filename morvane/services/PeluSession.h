#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane {

// Raw values 0 to 3. The kit only logs the raw value: every query is a GET.
enum class PeluMethod : std::int64_t {
    method0 = 0,
    method1 = 1,
    method2 = 2,
    method3 = 3,
};

constexpr std::optional<PeluMethod> peluMethodFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 3) {
        return std::nullopt;
    }
    return static_cast<PeluMethod>(raw);
}

// Raw values 0 to 3. getTransactions logs the raw value; it never reaches
// the request.
enum class TransactionStatus : std::int64_t {
    status0 = 0,
    status1 = 1,
    status2 = 2,
    status3 = 3,
};

constexpr std::optional<TransactionStatus> transactionStatusFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 3) {
        return std::nullopt;
    }
    return static_cast<TransactionStatus>(raw);
}

// The order of getTransactions' answer; the raw values are "timeDescending"
// and "timeAscending", sent in kebab case ("time-descending").
enum class Sort { timeDescending, timeAscending };

constexpr const char* rawValue(Sort sort) {
    return sort == Sort::timeAscending ? "timeAscending" : "timeDescending";
}

// The value whose raw value is exactly `raw` (case-sensitive); else none.
inline std::optional<Sort> sortFromRawValue(const std::string& raw) {
    if (raw == "timeDescending") {
        return Sort::timeDescending;
    }
    if (raw == "timeAscending") {
        return Sort::timeAscending;
    }
    return std::nullopt;
}

// Queries of the provider's REST API with the host's bearer token: the
// transactions and subscriptions of a seller, the plans of a marketplace, one
// transaction, and the general GET they are built on, syncCall.
//
// Each query returns at once and calls `onCompleted` exactly once, on the
// main run loop: with the answer's top-level JSON object, whatever its HTTP
// status, or with none when there is no object (an array, a bare value, no
// JSON, a body that is not UTF-8, no answer within 60 s, a connection or TLS
// failure, a refused argument). Ids are sent percent-encoded, each inside its
// one path segment; query keys and values form-encoded. The token reaches no
// log line.
//
// Threads: safe to call from any thread; the class keeps no state. The
// callback comes only while the main run loop runs, never from inside the
// call. Ownership: the kit keeps `onCompleted` until it has called it (60 s
// at most), so whatever it captures lives that long; the instance lives for
// the whole process.
class MORVANE_EXPORT PeluSession {
  public:
    // The answer's JSON object, or none.
    using Completion = std::function<void(const std::optional<nlohmann::json>& dictionary)>;

    static PeluSession& sharedInstance();

    // Writes "Iniciando Pelu Session". Every instance behaves the same.
    PeluSession();
    virtual ~PeluSession() = default;
    PeluSession(const PeluSession&) = delete;
    PeluSession& operator=(const PeluSession&) = delete;

    // GET <REST base>v1/marketplaces/<marketplaceId>[/sellers/<sellerId>]
    // /<endpoint>[?<query>]. `parameters` only reach the log line. An id or
    // endpoint that Url::isPathSegment refuses (a "." or ".." segment, or
    // one holding "/", "?", "#" or "\", also percent-encoded) is refused
    // with an error line naming it: nothing is sent and onCompleted gets
    // none.
    virtual void syncCall(PeluMethod method, const std::string& token,
                          const std::string& marketplaceId,
                          const std::optional<std::string>& sellerId,
                          const std::optional<nlohmann::json>& parameters,
                          const std::optional<std::map<std::string, std::string>>& query,
                          const std::string& endpoint, Completion onCompleted);

    // .../sellers/<sellerId>/transactions?sort=...&limit=...&
    // date_range[gte]=...&confirmed=1, with startDate truncated toward zero
    // (a startDate that is not finite or lies outside the 64-bit range is
    // refused: onCompleted gets none). `status` is only logged.
    virtual void getTransactions(const std::string& token, const std::string& marketplaceId,
                                 const std::string& sellerId, std::int64_t limit,
                                 TransactionStatus status, Sort sort, double startDate,
                                 Completion onCompleted);
    // The same with limit 20, status 0, Sort::timeDescending and startDate 1.
    void getTransactions(const std::string& token, const std::string& marketplaceId,
                         const std::string& sellerId, Completion onCompleted) {
        getTransactions(token, marketplaceId, sellerId, 20, TransactionStatus::status0,
                        Sort::timeDescending, 1.0, std::move(onCompleted));
    }
    // .../marketplaces/<marketplaceId>/plans
    virtual void getPlans(const std::string& token, const std::string& marketplaceId,
                          Completion onCompleted);
    // .../sellers/<sellerId>/subscriptions
    virtual void getSubscriptions(const std::string& token, const std::string& marketplaceId,
                                  const std::string& sellerId, Completion onCompleted);
    // .../marketplaces/<marketplaceId>/transactions/<transactionId>
    virtual void getTransaction(const std::string& token, const std::string& marketplaceId,
                                const std::string& transactionId, Completion onCompleted);

    // The message-selector forms: the method as a plain integer (logged as
    // it is).
    void syncCallWithMethod(std::int64_t method, const std::string& token,
                            const std::string& marketplaceId,
                            const std::optional<std::string>& sellerId,
                            const std::optional<nlohmann::json>& parameters,
                            const std::optional<std::map<std::string, std::string>>& query,
                            const std::string& endpoint, Completion onCompleted) {
        syncCall(static_cast<PeluMethod>(method), token, marketplaceId, sellerId, parameters, query,
                 endpoint, std::move(onCompleted));
    }
    void getPlansWithToken(const std::string& token, const std::string& marketplaceId,
                           Completion onCompleted) {
        getPlans(token, marketplaceId, std::move(onCompleted));
    }
    void getSubscriptionsWithToken(const std::string& token, const std::string& marketplaceId,
                                   const std::string& sellerId, Completion onCompleted) {
        getSubscriptions(token, marketplaceId, sellerId, std::move(onCompleted));
    }
    void getTransactionWithToken(const std::string& token, const std::string& marketplaceId,
                                 const std::string& transactionId, Completion onCompleted) {
        getTransaction(token, marketplaceId, transactionId, std::move(onCompleted));
    }

  private:
    // Requests `url` and hands the answer to `onCompleted`.
    static void get(const std::string& url, const std::string& token, Completion onCompleted);
    // Hands none to `onCompleted` without a request.
    static void refuse(Completion onCompleted);
    // "key=value" pairs joined by "&", form-encoded but for the kit's own
    // key "date_range[gte]".
    static std::string buildQueryString(const std::map<std::string, std::string>& query);
};

}  // namespace morvane
