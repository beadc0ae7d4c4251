#pragma once
// Query rows built by hand, for the tests of row readers.

#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite.hpp"

namespace tarvex::testing {

inline storage::Row make_row(std::vector<std::string> names, std::vector<storage::Value> values)
{
    return storage::Row(std::make_shared<std::vector<std::string> const>(std::move(names)), std::move(values));
}

} // namespace tarvex::testing
