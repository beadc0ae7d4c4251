#pragma once
// Strict readers of the JSON forms the front end sends: routes and the account upsert request.

#include "core/json_read.hpp"
#include "llm/provider/route.hpp"
#include "llm/provider/validation.hpp"

namespace tarvex {

// An object (accountId may be absent or null) or an array of the four values in field order;
// accessMode is "byok"/"managed" or a one-key object of either with null.
template <>
struct JsonRead<llm::provider::ModelRoute> {
    static std::expected<llm::provider::ModelRoute, std::string> read(json const& value);
};

template <>
struct JsonRead<llm::provider::LlmAccessMode> {
    static std::expected<llm::provider::LlmAccessMode, std::string> read(json const& value);
};

// Required text keys; maps of text values empty when missing; enabled true when missing.
template <>
struct JsonRead<llm::provider::UpsertProviderAccountRequest> {
    static std::expected<llm::provider::UpsertProviderAccountRequest, std::string> read(json const& value);
};

} // namespace tarvex
