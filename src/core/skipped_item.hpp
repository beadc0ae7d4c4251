#pragma once
// An item an import refused, by name, with the text it was refused with: one refused item costs
// only itself, and whoever reports the import can name it.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarvex {

struct SkippedItem {
    std::string name;
    std::string reason;

    bool operator==(SkippedItem const&) const = default;
};

// [{"name": ..., "reason": ...}, ...] in the order the import met them.
[[nodiscard]] inline nlohmann::json skipped_items_json(std::vector<SkippedItem> const& items)
{
    auto out = nlohmann::json::array();
    for (auto const& item : items)
        out.push_back({{"name", item.name}, {"reason", item.reason}});
    return out;
}

} // namespace tarvex
