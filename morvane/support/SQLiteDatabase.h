#pragma once

#include "morvane/Export.h"

namespace morvane {

// A database handle, declared for the host's use. The kit keeps no database:
// nothing in it creates or opens one, and the handle stays none.
class MORVANE_EXPORT SQLiteDatabase {
  public:
    SQLiteDatabase() = default;

    void* cDb = nullptr;
};

}  // namespace morvane
