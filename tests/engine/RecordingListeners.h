/*
 * Turns listener callbacks into HostCall values and appends them to the HostJournal the recorder
 * was constructed with. Recorders share the journal by shared_ptr, so handing one journal to
 * several of them merges their calls into a single sequence, ordered by when add() took the lock.
 * A test reads a copy through calls() and compares it with values from shown(), shown2() and
 * called(). The recorders use the same builders, so both sides leave unused fields at the same
 * values.
 */
#pragma once

// Host listeners that write every call into one shared journal, so a test
// can check which listener was called with what, and in which order.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/engine/ApplicationDisplayProtocol.h"
#include "morvane/engine/ExtraCardInformationProtocol.h"
#include "morvane/engine/TerminalPaymentProtocol.h"
#include "morvane/engine/VoidTransactionProtocol.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::testing {

// One flat type covers display and listener calls alike; fields a call doesn't use keep fixed
// neutral values, because equality looks at every field.
struct HostCall {
    std::string member;    // e.g. "showMessage", "paymentFailed"
    std::string text;      // the display text
    // A negative code marks a call that isn't a display text; operator<< then leaves out the text
    // part.
    long long code = -1;   // the display code
    std::string second;    // the second display text
    nlohmann::json value;  // the listener value

    bool operator==(const HostCall&) const = default;
};

inline HostCall shown(const std::string& text, long long code) {
    return {"showMessage", text, code, "", nullptr};
}
// The distinct member name keeps a two-text call with an empty second text unequal to the one-text
// call.
inline HostCall shown2(const std::string& text, long long code, const std::string& second) {
    return {"showMessage2", text, code, second, nullptr};
}
// Without an argument the value is JSON null, so a callback that passes a null value compares
// equal to one that takes none.
inline HostCall called(const std::string& member, nlohmann::json value = nullptr) {
    return {member, "", -1, "", std::move(value)};
}

// GoogleTest picks this up to print mismatches: shown2("A", 15, "B") prints as showMessage2("A",
// 15, "B"), called("signatureResult", 1) as signatureResult(1), and a call without a value as its
// bare name.
inline std::ostream& operator<<(std::ostream& out, const HostCall& call) {
    out << call.member;
    if (call.code >= 0) {
        out << "(\"" << call.text << "\", " << call.code;
        if (!call.second.empty()) {
            out << ", \"" << call.second << "\"";
        }
        out << ")";
    }
    if (!call.value.is_null()) {
        out << "(" << call.value.dump() << ")";
    }
    return out;
}

class HostJournal {
  public:
    void add(HostCall call) {
        const platform::MutexLock lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so a test can walk the list without holding the lock while other threads go
    // on adding. Two calls give two separate vectors, so iterators from one must not be paired
    // with those of the other.
    std::vector<HostCall> calls() const {
        const platform::MutexLock lock(mutex_);
        return calls_;
    }
    void clear() {
        const platform::MutexLock lock(mutex_);
        calls_.clear();
    }

  private:
    mutable platform::Mutex mutex_;
    std::vector<HostCall> calls_ MORVANE_GUARDED_BY(mutex_);
};

class RecordingDisplay : public ApplicationDisplayProtocol {
  public:
    explicit RecordingDisplay(std::shared_ptr<HostJournal> journal)
        : journal_(std::move(journal)) {}
    void showMessage(const std::string& text, TerminalMessageType messageCode) override {
        // The enum is stored as its raw number, which is why tests pass a plain code to shown().
        journal_->add(shown(text, rawValue(messageCode)));
    }
    void showMessage(const std::string& text, TerminalMessageType messageCode,
                     const std::string& secondText) override {
        journal_->add(shown2(text, rawValue(messageCode), secondText));
    }

  private:
    std::shared_ptr<HostJournal> journal_;
};

class RecordingPayment : public TerminalPaymentProtocol {
  public:
    explicit RecordingPayment(std::shared_ptr<HostJournal> journal)
        : journal_(std::move(journal)) {}
    void paymentFailed(const nlohmann::json& v) override {
        journal_->add(called("paymentFailed", v));
    }
    void paymentSuccessful(const nlohmann::json& v) override {
        journal_->add(called("paymentSuccessful", v));
    }
    void paymentAborted() override { journal_->add(called("paymentAborted")); }
    void cardholderSignatureRequested() override {
        journal_->add(called("cardholderSignatureRequested"));
    }
    void currentChargeCanBeAbortedByUser(bool v) override {
        // The flag is stored as a JSON boolean, so an expected value must be true or false; the
        // numbers 1 and 0 would not compare equal.
        journal_->add(called("currentChargeCanBeAbortedByUser", v));
    }
    void signatureResult(std::int64_t v) override { journal_->add(called("signatureResult", v)); }
    void pixPaymentSuccessful(const nlohmann::json& v) override {
        journal_->add(called("pixPaymentSuccessful", v));
    }
    void pixPaymentFailed(const nlohmann::json& v) override {
        journal_->add(called("pixPaymentFailed", v));
    }
    void paymentDuplicated(const nlohmann::json& v) override {
        journal_->add(called("paymentDuplicated", v));
    }

  private:
    std::shared_ptr<HostJournal> journal_;
};

class RecordingVoid : public VoidTransactionProtocol {
  public:
    explicit RecordingVoid(std::shared_ptr<HostJournal> journal) : journal_(std::move(journal)) {}
    void voidTransactionSuccessful(const nlohmann::json& v) override {
        journal_->add(called("voidTransactionSuccessful", v));
    }
    void voidTransactionFailed(const nlohmann::json& v) override {
        journal_->add(called("voidTransactionFailed", v));
    }
    void voidPixTransactionList(const nlohmann::json& v) override {
        journal_->add(called("voidPixTransactionList", v));
    }
    void currentVoidTransactionCanBeAbortedByUser(bool v) override {
        journal_->add(called("currentVoidTransactionCanBeAbortedByUser", v));
    }

  private:
    std::shared_ptr<HostJournal> journal_;
};

// These callbacks ask the host for data, but the recorder only notes the request; a test that
// wants the exchange to go on must supply the answer itself.
class RecordingCardInformation : public ExtraCardInformationProtocol {
  public:
    explicit RecordingCardInformation(std::shared_ptr<HostJournal> journal)
        : journal_(std::move(journal)) {}
    void cardLast4DigitsRequested() override { journal_->add(called("cardLast4DigitsRequested")); }
    void cardExpirationDateRequested() override {
        journal_->add(called("cardExpirationDateRequested"));
    }
    void cardCVCRequested() override { journal_->add(called("cardCVCRequested")); }

  private:
    std::shared_ptr<HostJournal> journal_;
};

}  // namespace morvane::testing
