#pragma once
// The unfinished state of an inquiry dialog, one draft per chat session. A draft may belong to
// one execution: a read with an execution id finds a draft of that execution or of none, a read
// without one only a draft of none.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "goal/text_result.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::goal {

struct InquiryDraftInput {
    std::string session_id;
    std::optional<std::string> execution_id;
    nlohmann::json request;
    nlohmann::json answers; // null when absent
    std::int64_t current_index = 0;
    bool collapsed = true;
};

struct InquiryDraft {
    std::string session_id;
    std::optional<std::string> execution_id; // the effective id
    nlohmann::json request;
    nlohmann::json answers;
    std::int64_t current_index = 0;
    bool collapsed = true;
    std::string updated_at;
};

[[nodiscard]] nlohmann::ordered_json to_ordered_json(InquiryDraft const& draft);
// The reader's text, quoted whole in the command's invalid-argument answer.
[[nodiscard]] TextResult<InquiryDraftInput> read_inquiry_draft_input(nlohmann::json const& value);

// Trimmed; blank counts as none.
[[nodiscard]] std::optional<std::string> normalize_execution_id(std::optional<std::string> const& id);
[[nodiscard]] std::optional<std::string> execution_id_from_request(nlohmann::json const& request);
[[nodiscard]] std::optional<std::string> resolve_draft_execution_id(InquiryDraftInput const& input);
[[nodiscard]] bool draft_matches_execution(InquiryDraft const& draft, std::optional<std::string> const& requested);
[[nodiscard]] DisplayTextResult<InquiryDraft> draft_from_row(storage::Row const& row);

[[nodiscard]] boost::asio::awaitable<DisplayTextResult<InquiryDraft>>
save_inquiry_draft(storage::StorageEngine const& storage, InquiryDraftInput input);
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<std::optional<InquiryDraft>>>
load_inquiry_draft(storage::StorageEngine const& storage, std::string session_id,
                   std::optional<std::string> execution_id);
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
delete_inquiry_draft(storage::StorageEngine const& storage, std::string session_id,
                     std::optional<std::string> execution_id);

} // namespace tarvex::goal
