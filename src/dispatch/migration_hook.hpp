#pragma once
// A step of an area's own that the storage's migration runner runs just before one migration, on
// the write connection and inside that migration's transaction, for data the migration would
// otherwise lose. Storage knows no area's tables: the area that owns them writes the step and
// lists it in its module; start-up hands every module's steps to the storage phase.

#include <string_view>

#include "core/result.hpp"

namespace tarvex::storage {
class Connection;
}

namespace tarvex::dispatch {

struct MigrationHook {
    std::string_view before_version; // the migration it runs before, as "054"
    Result<void> (*run)(storage::Connection& connection);
};

} // namespace tarvex::dispatch
