/*
 * Checks that raw values 0 to 4 become a PaymentType and convert back unchanged.
 */
#include "morvane/api/PaymentType.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(PaymentType, FromRawValueAcceptsExactlyZeroToFour) {
    for (std::int64_t raw = 0; raw <= 4; ++raw) {
        const auto type = paymentTypeFromRawValue(raw);
        // Stops the test here, since the next line dereferences the optional.
        ASSERT_TRUE(type.has_value()) << raw;
        EXPECT_EQ(rawValue(*type), raw);
    }
    for (const std::int64_t raw : {-1LL, 5LL, 12LL, static_cast<long long>(INT64_MIN)}) {
        EXPECT_FALSE(paymentTypeFromRawValue(raw).has_value()) << raw;
    }
}

}  // namespace
}  // namespace morvane
