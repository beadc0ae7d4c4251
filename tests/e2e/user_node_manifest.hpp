/*
 * Builds the JSON manifest of a user node for the end-to-end tests, with fixed values for whatever
 * the caller does not choose.
 */
#pragma once
// A user node's manifest as the front-end sends it to save_user_node and validate_user_node.

#include <string>

#include "core/json.hpp"

namespace tarvex::testing {

// The node starts neither confirmed nor enabled, so a test has to take both steps itself before it
// can run it. The fixed times keep the manifest the same from run to run, and erasing one key
// gives an incomplete manifest.
inline nlohmann::json user_node_manifest(std::string kind, std::string source, std::string description = "说明",
                                         std::string id = "n1")
{
    return nlohmann::json{{"id", std::move(id)},
                          {"name", "n"},
                          {"version", "0.1.0"},
                          {"kind", std::move(kind)},
                          {"source", std::move(source)},
                          {"inputs_schema", nlohmann::json::object()},
                          {"outputs_schema", nlohmann::json::object()},
                          {"description", std::move(description)},
                          {"generated_by", "m 2026-12-17T00:00:00Z"},
                          {"confirmed_by_user", false},
                          {"enabled", false},
                          {"created_at", "2026-12-17T00:00:00Z"},
                          {"updated_at", "2026-12-17T00:00:00Z"}};
}

} // namespace tarvex::testing
