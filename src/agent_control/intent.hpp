#pragma once
// Text rules of the host tool methods: direct-intent matching (token sets compared by the Dice
// coefficient at 0.8, words for ASCII and character pairs for text without word spaces) and
// the search terms of a catalog query. Unicode properties and case mapping come from ICU.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/capability_records.hpp"

namespace tarvex::agent_control {

using TokenSet = std::set<std::string>;

[[nodiscard]] TokenSet tokenize_intent_text(std::string_view text);
// 2·|A∩B| / (|A| + |B|) ≥ 0.8 in integers; an empty set is never similar.
[[nodiscard]] bool similar_token_sets(TokenSet const& a, TokenSet const& b);
[[nodiscard]] bool matches_direct_intent(std::string_view prompt, std::vector<std::string> const& recent_user_prompts,
                                         tools::ToolDirectIntentExampleV1 const& example);

// Pieces between Unicode white space and ( ) , - . / : ; [ \ ] _, trimmed, lower-cased, the
// empty ones dropped; order and repeats kept.
[[nodiscard]] std::vector<std::string> split_search_terms(std::string_view query);

} // namespace tarvex::agent_control
