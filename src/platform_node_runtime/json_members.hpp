#pragma once
// Reading the members of the subsystem's JSON files with the one strict reader of core.

#include "core/json_read.hpp"

namespace tarvex::platform_node_runtime {

// A member of an exact JSON type, as JsonRecordReader calls its readers.
template <class T>
auto exact_member(json const& value, json::json_pointer const&, JsonDocument const&) {
    return read_json<T>(value);
}

} // namespace tarvex::platform_node_runtime
