#pragma once

#include <memory>
#include <utility>

#include "morvane/Export.h"
#include "morvane/support/SQLiteDatabase.h"

namespace morvane {

// A statement handle on a database, declared for the host's use. The kit
// prepares no statement: the handle stays none.
class MORVANE_EXPORT SQLiteStatement {
  public:
    explicit SQLiteStatement(std::shared_ptr<SQLiteDatabase> database)
        : database(std::move(database)) {}

    std::shared_ptr<SQLiteDatabase> database;
    void* cStatement = nullptr;
};

}  // namespace morvane
