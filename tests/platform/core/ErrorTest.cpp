/*
 * Pins the exact text that an Error renders from its domain, code, message and user info, and
 * checks that ErrorException carries both the error and that text.
 */
#include "morvane/platform/core/Error.h"

#include <gtest/gtest.h>

namespace morvane::platform {
namespace {

TEST(Error, DescriptionNamesDomainCodeAndUserInfo) {
    struct Case {
        const char* name;
        Error error;
        std::string description;
    };
    // The message comes from NSLocalizedDescription only when that value is a string; a missing
    // one, or the number 12 in the last case, gives the generic sentence with domain and code.
    const Case cases[] = {
        {"no user information", Error("NSURLErrorDomain", -1001),
         "Error Domain=NSURLErrorDomain Code=-1001 \"The operation couldn\xE2\x80\x99t be "
         "completed. (NSURLErrorDomain error -1001.)\" UserInfo={}"},
        {"localized description", Error("Morvane", 3, {{"NSLocalizedDescription", "Sem rede"}}),
         "Error Domain=Morvane Code=3 \"Sem rede\" UserInfo={\"NSLocalizedDescription\":\"Sem "
         "rede\"}"},
        {"localized description that is not a text",
         Error("Morvane", 4, {{"NSLocalizedDescription", 12}, {"b", {1, 2}}}),
         "Error Domain=Morvane Code=4 \"The operation couldn\xE2\x80\x99t be completed. "
         "(Morvane error 4.)\" UserInfo={\"NSLocalizedDescription\":12,\"b\":[1,2]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description) << c.name;
    }
}

TEST(Error, InvalidUtf8InUserInfoDoesNotThrow) {
    // The byte FF occurs in no valid UTF-8 text, so a strict JSON serializer would throw on it.
    const Error error("Morvane", 1, {{"NSLocalizedDescription", 5}, {"detail", "a\xFF"}});
    std::string description;
    EXPECT_NO_THROW(description = error.description());
    EXPECT_NE(description.find("UserInfo={"), std::string::npos);
}

TEST(Error, ExceptionCarriesTheErrorAndItsDescription) {
    const Error error("Morvane", 7, {{"NSLocalizedDescription", "Falhou"}});
    try {
        throw ErrorException(error);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), error.description());
        // Caught as std::exception, so the cast shows that the thrown type is kept. The last check
        // differs in the code alone, so equality cannot rest on domain and user info.
        const auto* exception = dynamic_cast<const ErrorException*>(&e);
        ASSERT_NE(exception, nullptr);
        EXPECT_EQ(exception->error(), error);
        EXPECT_NE(exception->error(), Error("Morvane", 8, {{"NSLocalizedDescription", "Falhou"}}));
    }
}

}  // namespace
}  // namespace morvane::platform
