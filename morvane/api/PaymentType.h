#pragma once

#include <cstdint>
#include <optional>

namespace morvane {

// The payment options of a card charge. The raw value is the first payload
// digit of the card-charge message (option 2 with 0 instalments goes as 0).
enum class PaymentType : std::int64_t {
    option0 = 0,
    option1 = 1,
    option2 = 2,
    option3 = 3,
    option4 = 4,
};

constexpr std::int64_t rawValue(PaymentType type) {
    return static_cast<std::int64_t>(type);
}

// The option with this raw value; none outside 0 to 4.
constexpr std::optional<PaymentType> paymentTypeFromRawValue(std::int64_t raw) {
    if (raw < 0 || raw > 4) {
        return std::nullopt;
    }
    return static_cast<PaymentType>(raw);
}

}  // namespace morvane
