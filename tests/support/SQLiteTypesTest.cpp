/*
 * Pins the SQLite wrapper types: the status enum's storage and numbers at compile time, and the
 * null handles that new objects start with at run time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "morvane/support/SQLiteDatabase.h"
#include "morvane/support/SQLiteStatement.h"
#include "morvane/support/SQLiteStatusCode.h"

namespace morvane {
namespace {

static_assert(std::is_same_v<std::underlying_type_t<SQLiteStatusCode>, std::int32_t>);
// These are the result codes of SQLite's C interface, so a changed number stops the build instead
// of misreading a result.
static_assert(static_cast<int>(SQLiteStatusCode::ok) == 0);
static_assert(static_cast<int>(SQLiteStatusCode::ioErr) == 10);
static_assert(static_cast<int>(SQLiteStatusCode::constraint) == 19);
static_assert(static_cast<int>(SQLiteStatusCode::notADatabase) == 26);
static_assert(static_cast<int>(SQLiteStatusCode::row) == 100);
static_assert(static_cast<int>(SQLiteStatusCode::done) == 101);
// A statement can't exist without being given its database.
static_assert(!std::is_default_constructible_v<SQLiteStatement>);

TEST(SQLiteTypes, HandlesStartAsNone) {
    auto database = std::make_shared<SQLiteDatabase>();
    EXPECT_EQ(database->cDb, nullptr);
    const SQLiteStatement statement(database);
    EXPECT_EQ(statement.database, database);
    EXPECT_EQ(statement.cStatement, nullptr);
}

}  // namespace
}  // namespace morvane
