#pragma once
// DSL rule files: the TOML text a user node of kind dsl keeps in its source, and the rules it
// becomes. The file is parsed anew at each save, validation and run; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "rule/user_node.hpp"

namespace tarvex::rule {

// One rule as the evaluator takes it. Only id, match_conditions and action_payload are read by
// evaluation; the rest is carried.
struct RuleRecord {
    std::string id;
    std::string node_category; // the owning node's id
    std::string rule_type;     // "user_dsl"
    std::string name;
    nlohmann::json match_conditions;
    nlohmann::json action_payload;
    std::optional<nlohmann::json> references;
    std::int64_t hit_count = 0;
    std::int32_t priority = 100;
    bool confirmed_by_user = false;
    bool enabled = true;
};

// The node's source as a rule file, in file order. Fails with invalidInput: "DSL 解析失败: {e}"
// (the reader's reason with the line and column where it has them) or "DSL 至少要有一条规则".
[[nodiscard]] Result<std::vector<RuleRecord>> parse_dsl_rules(UserNodeManifest const& node);

} // namespace tarvex::rule
