#pragma once
// Running an action of a stored artifact: the action must stand in the stored, current, ready
// artifact, its capability binding must still hold and the input must fit the capability's
// schema; then the user approves through "approval:needed" and the capability's tool runs under
// a time limit. Every step after the artifact is found is recorded in the audit log.
//
// (1) "ui.action.requested" and "ui.action.approved" are written before the tool runs; when
//     either write fails the call fails and the tool does not run, so no tool runs without a
//     record that it was asked for and approved. The other audit rows are best-effort.
// (2) The approvals entry exists only while the approval is awaited; whatever ends the wait
//     removes it before the next step.
// (3) The tool runs only on the artifact as approved: after the approval the artifact is read
//     again, and one that is gone, no longer ready or holds another document ends the call
//     with "UI artifact not found" and a "ui.action.rejected" row ("artifact_changed").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "generative_ui/composer.hpp"
#include "goal/approvals.hpp"

namespace tarvex::generative_ui {

// The input's compact JSON may take at most 256 KiB; exactly that much passes.
inline constexpr std::size_t max_ui_action_input_bytes = 256 * 1024;

struct UiActionLimits {
    std::chrono::milliseconds approval{300'000};
    std::chrono::milliseconds execution{120'000};
};

struct UiActionExecuteRequestV1 {
    std::string artifact_id;
    std::string action_id;
    std::string document_hash; // compared as sent
    nlohmann::json input;      // absent reads as null
};

struct UiActionExecuteResultV1 {
    std::string status; // "completed", "failed" or "rejected"
    bool success = false;
    std::optional<std::string> execution_id;
    std::string call_id;
    std::optional<std::uint64_t> duration_ms;
    std::uint64_t evidence_count = 0;
    std::uint64_t artifact_count = 0;
    std::uint64_t limitation_count = 0;
    std::optional<std::string> error_code;
};

// Every key in order, absent values as null.
[[nodiscard]] nlohmann::ordered_json ui_action_result_json(UiActionExecuteResultV1 const& result);

// Closed object: exactly the four keys (input optional); texts must be strings. The failure is a
// text: the argument reader quotes it whole in its invalid-args text.
[[nodiscard]] TextResult<UiActionExecuteRequestV1> read_ui_action_execute_request(nlohmann::json const& value);

// Depth first: an action_bar's actions in order, then each child.
[[nodiscard]] std::optional<contracts::generative_ui::UiActionV1>
find_ui_action(contracts::generative_ui::UiNodeV1 const& node, std::string_view action_id);

struct UiActionServices {
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<UiCapabilityRegistry> registry;
    std::shared_ptr<goal::ApprovalsRegistry> approvals;
    UiEventSink emit;
    UiActionLimits limits;
};

[[nodiscard]] boost::asio::awaitable<Result<UiActionExecuteResultV1>>
execute_ui_action(UiActionServices services, Owner owner, UiActionExecuteRequestV1 request);

} // namespace tarvex::generative_ui
