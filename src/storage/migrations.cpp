#include "storage/migrations.hpp"

namespace tarvex::storage {

namespace {

// One entry per file of storage/sql, in version order; the SQL is the file's text, embedded at
// build time. Versions may skip numbers: the runner compares them only for equality.
constexpr Migration migration_list[] = {
#include "migration_scripts.inc"
};

} // namespace

std::span<Migration const> migrations() { return migration_list; }

} // namespace tarvex::storage
