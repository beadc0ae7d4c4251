#pragma once
// Confirmation requests: questions put to the user that wait for one decision. An id that begins
// with "script:" names a script review item instead, decided through the review decisions.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "goal/text_result.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::goal {

struct ConfirmationCreateInput {
    std::string source_type;
    std::string source_id;
    std::string kind;
    std::string title;
    std::string summary;
    nlohmann::json payload_json;
};

enum class ConfirmationResolveDecision : std::uint8_t { Approved, Rejected, Cancelled };

struct ConfirmationRequest {
    std::string id;
    std::string source_type;
    std::string source_id;
    std::string kind;
    std::string title;
    std::string summary;
    nlohmann::json payload_json;
    std::string status;
    std::optional<std::string> reason;
    std::string created_at;
    std::optional<std::string> resolved_at;
};

[[nodiscard]] nlohmann::ordered_json to_ordered_json(ConfirmationRequest const& request);
// The readers fail with their texts, quoted whole in the commands' invalid-argument answers.
[[nodiscard]] TextResult<ConfirmationCreateInput> read_confirmation_input(nlohmann::json const& value);
[[nodiscard]] TextResult<ConfirmationResolveDecision> read_resolve_decision(nlohmann::json const& value);
[[nodiscard]] std::optional<std::string> validate_confirmation_input(ConfirmationCreateInput const& input);
[[nodiscard]] DisplayTextResult<ConfirmationRequest> confirmation_from_row(storage::Row const& row);

[[nodiscard]] boost::asio::awaitable<DisplayTextResult<ConfirmationRequest>>
create_confirmation(storage::StorageEngine const& storage, ConfirmationCreateInput input);
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<std::vector<ConfirmationRequest>>>
list_pending_confirmations(storage::StorageEngine const& storage);
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<ConfirmationRequest>>
resolve_confirmation(storage::StorageEngine const& storage, std::string id, ConfirmationResolveDecision decision,
                     std::optional<std::string> reason);

} // namespace tarvex::goal
