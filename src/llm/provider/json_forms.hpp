#pragma once
// Strict readers of the JSON forms the front end sends: routes and the account upsert request.
// Each fails with its text, which the argument's error quotes whole.

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "llm/provider/route.hpp"
#include "llm/provider/validation.hpp"

namespace tarvex {

// An object (accountId may be absent or null) or an array of the four values in field order;
// accessMode is "byok"/"managed" or a one-key object of either with null.
template <>
struct JsonRead<llm::provider::ModelRoute> {
    static TextResult<llm::provider::ModelRoute> read(json const& value);
};

template <>
struct JsonRead<llm::provider::LlmAccessMode> {
    static TextResult<llm::provider::LlmAccessMode> read(json const& value);
};

// Required text keys; maps of text values empty when missing; enabled true when missing.
template <>
struct JsonRead<llm::provider::UpsertProviderAccountRequest> {
    static TextResult<llm::provider::UpsertProviderAccountRequest> read(json const& value);
};

} // namespace tarvex
