#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "morvane/api/PeluTerminalPayment.h"

namespace morvane {
namespace {

struct AmountCase {
    double amount;
    std::optional<std::uint64_t> cents;  // accepted with these cents
    long long code = 0;                  // else refused with this code
};

// Cents are the amount x100 in double precision, rounded half away from
// zero; MAX_VALUE itself passes.
TEST(ChargeAmountTest, CentsOrRefusal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const AmountCase cases[] = {
        {21474836.47, 2147483647ull},
        {21474836.48, std::nullopt, 99},
        {0.29, 29ull},    // 28.999999999999996 rounds up
        {0.125, 13ull},   // a half rounds away from zero
        {1.005, 100ull},  // 100.49999999999999
        {10.0, 1000ull},
        {0.0, 0ull},
        {-0.004, 0ull},  // rounds to -0: not negative
        {-0.0, 0ull},
        {-0.01, std::nullopt, 98},
        {-0.005, std::nullopt, 98},  // -0.5 rounds to -1
        {nan, std::nullopt, 98},
        {inf, std::nullopt, 98},
        {-inf, std::nullopt, 98},
        {1e300, std::nullopt, 99},
        {std::numeric_limits<double>::max(), std::nullopt, 99},  // x100 overflows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PeluTerminalPayment::amountText(c.amount));
        if (c.cents) {
            EXPECT_EQ(PeluTerminalPayment::centsToCharge(c.amount), *c.cents);
            continue;
        }
        try {
            PeluTerminalPayment::centsToCharge(c.amount);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            EXPECT_EQ(refused.error().code(), c.code);
            EXPECT_EQ(refused.error().userInfo()["max value"], PeluTerminalPayment::MAX_VALUE);
        }
    }
}

TEST(ChargeAmountTest, MaxValueErrorNamesTheCentsAndTheLimit) {
    try {
        PeluTerminalPayment::centsToCharge(21474836.48);
        FAIL() << "accepted";
    } catch (const platform::ErrorException& refused) {
        const auto& error = refused.error();
        EXPECT_EQ(error.domain(), "Max value exceeded");
        EXPECT_EQ(error.code(), 99);
        EXPECT_TRUE(error.userInfo()["value"].is_number_unsigned());
        EXPECT_EQ(error.userInfo()["value"].get<std::uint64_t>(), 2147483648ull);
        EXPECT_EQ(error.userInfo()["max value"].get<std::int64_t>(), 2147483647);
        // The description names the argument, the cents and the limit.
        const std::string description =
            "valueToCharge is above its maximum: 2147483648 cents, at most 2147483647 cents";
        EXPECT_EQ(error.localizedDescription(), description);
        EXPECT_EQ(refused.what(), "Error Domain=Max value exceeded Code=99 \"" + description +
                                      "\" UserInfo=" + error.userInfo().dump());
    }
}

// The refused value in the limit's unit, cents, as above the maximum; a
// value that is not a number or infinite is the same text in either unit.
// The description names the argument, the value and the limit.
TEST(ChargeAmountTest, InvalidAmountErrorNamesTheValueInCentsBesideTheLimit) {
    const struct {
        double amount;
        nlohmann::json value;
        const char* description;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "nan",
         "valueToCharge is not a finite number: nan, from 0 to 2147483647 cents"},
        {std::numeric_limits<double>::infinity(), "inf",
         "valueToCharge is not a finite number: inf, from 0 to 2147483647 cents"},
        {-std::numeric_limits<double>::infinity(), "-inf",
         "valueToCharge is not a finite number: -inf, from 0 to 2147483647 cents"},
        {-0.01, -1, "valueToCharge is negative: -1 cents, from 0 to 2147483647 cents"},
        // -0.5 rounds away from zero
        {-0.005, -1, "valueToCharge is negative: -1 cents, from 0 to 2147483647 cents"},
        {-5.0, -500, "valueToCharge is negative: -500 cents, from 0 to 2147483647 cents"},
        {-21474836.48, -2147483648,
         "valueToCharge is negative: -2147483648 cents, from 0 to 2147483647 cents"},
        // beyond 64 bits: its floating value
        {-1e17, -10000000000000000000.0,
         "valueToCharge is negative: -1e+19 cents, from 0 to 2147483647 cents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PeluTerminalPayment::amountText(c.amount));
        try {
            PeluTerminalPayment::centsToCharge(c.amount);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ErrorException& refused) {
            EXPECT_EQ(refused.error().domain(), "Invalid value");
            EXPECT_EQ(refused.error().userInfo(),
                      nlohmann::json({{"value", c.value},
                                      {"max value", 2147483647},
                                      {"NSLocalizedDescription", c.description}}));
        }
    }
}

// The charge's log line shows the amount in its shortest round-trip form,
// a whole amount with ".0".
TEST(ChargeAmountTest, AmountText) {
    const std::pair<double, const char*> cases[] = {
        {10.0, "10.0"},
        {0.29, "0.29"},
        {21474836.47, "21474836.47"},
        {0.0, "0.0"},
        {-0.01, "-0.01"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [amount, text] : cases) {
        EXPECT_EQ(PeluTerminalPayment::amountText(amount), text);
    }
}

}  // namespace
}  // namespace morvane
