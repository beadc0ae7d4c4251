#include "generative_ui/ui_action.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "contracts/generative_ui/document_check.hpp"
#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/oneshot.hpp"
#include "core/text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::generative_ui {

namespace ui = contracts::generative_ui;
using nlohmann::json;

nlohmann::ordered_json ui_action_result_json(UiActionExecuteResultV1 const& result)
{
    nlohmann::ordered_json out;
    out["status"] = result.status;
    out["success"] = result.success;
    out["executionId"] = result.execution_id ? nlohmann::ordered_json(*result.execution_id) : nullptr;
    out["callId"] = result.call_id;
    out["durationMs"] = result.duration_ms ? nlohmann::ordered_json(*result.duration_ms) : nullptr;
    out["evidenceCount"] = result.evidence_count;
    out["artifactCount"] = result.artifact_count;
    out["limitationCount"] = result.limitation_count;
    out["errorCode"] = result.error_code ? nlohmann::ordered_json(*result.error_code) : nullptr;
    return out;
}

TextResult<UiActionExecuteRequestV1> read_ui_action_execute_request(json const& value)
{
    static constexpr std::string_view keys[] = {"artifactId", "actionId", "documentHash", "input"};
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct UiActionExecuteRequestV1"));
    // An unknown key fails before any field; then the first missing or wrong field, bare.
    JsonRecordReader reader(value, {.record = "UiActionExecuteRequestV1",
                                    .order = JsonRecordRules::Order::FirstFaultInFieldOrder,
                                    .member_text = member_reason_only,
                                    .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
                                    .known_keys = keys});
    UiActionExecuteRequestV1 request;
    request.artifact_id = reader.required<std::string>("artifactId", exact_member<std::string>);
    request.action_id = reader.required<std::string>("actionId", exact_member<std::string>);
    request.document_hash = reader.required<std::string>("documentHash", exact_member<std::string>);
    request.input = reader.defaulted<json>("input", exact_member<json>);
    return reader.finish(std::move(request));
}

std::optional<ui::UiActionV1> find_ui_action(ui::UiNodeV1 const& node, std::string_view action_id)
{
    if (auto const* bar = std::get_if<ui::ActionBarProps>(&node.component))
        for (auto const& action : bar->actions)
            if (action.id == action_id)
                return ui::clone_ui_action(action);
    for (auto const& child : node.children)
        if (auto found = find_ui_action(child, action_id))
            return found;
    return std::nullopt;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// What every audit row of one execution shares; the step fills in the rest.
struct AuditBase {
    std::string artifact_id;
    std::optional<std::string> execution_id;
    std::string session_id;
    std::string document_hash;
    std::string input_sha256;
    std::size_t input_bytes = 0;
};

json audit_detail(AuditBase const& base, std::string_view action_id, std::optional<std::string> const& capability_id,
                  std::optional<std::string> const& call_id, std::string_view status)
{
    return {{"action_id", action_id},
            {"artifact_id", base.artifact_id},
            {"call_id", text_or_null(call_id)},
            {"capability_id", text_or_null(capability_id)},
            {"document_hash", base.document_hash},
            {"execution_id", text_or_null(base.execution_id)},
            {"input_bytes", base.input_bytes},
            {"input_sha256", base.input_sha256},
            {"session_id", base.session_id},
            {"status", status}};
}

// One step's audit writer, bound to the execution.
class ActionAudit {
public:
    ActionAudit(storage::WriteActorHandle const& writer, AuditBase base) : writer_(writer), base_(std::move(base)) {}

    void set_action(std::string action_id, std::string capability_id)
    {
        action_id_ = std::move(action_id);
        capability_id_ = std::move(capability_id);
    }
    void set_call(std::string call_id) { call_id_ = std::move(call_id); }

    [[nodiscard]] asio::awaitable<Result<void>> write(std::string action, std::string_view status)
    {
        auto detail = audit_detail(base_, action_id_, capability_id_, call_id_, status);
        auto written = co_await write_ui_audit(writer_, std::move(action), std::move(detail));
        co_return written;
    }
    // Best-effort rows: a failed write does not change the outcome.
    [[nodiscard]] asio::awaitable<void> note(std::string action, std::string_view status)
    {
        auto written = co_await write(std::move(action), status);
        (void)written;
    }
    // A check's rejection: the row, then the error.
    [[nodiscard]] asio::awaitable<Result<UiActionExecuteResultV1>> reject(std::string_view status, AppError error)
    {
        co_await note("ui.action.rejected", status);
        co_return std::unexpected(std::move(error));
    }

    std::string action_id_;
    std::optional<std::string> capability_id_;
    std::optional<std::string> call_id_;

private:
    storage::WriteActorHandle writer_;
    AuditBase base_;
};

enum class ApprovalOutcome : std::uint8_t { Approved, Rejected, TimedOut, Closed };

// Registers the channel under the key, announces the approval and waits for the first decision;
// the entry is removed whatever ends the wait (2).
asio::awaitable<ApprovalOutcome> await_approval(UiActionServices const& services, std::string key,
                                                std::string call_id, std::string tool_name, json const& input)
{
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_oneshot<goal::ApprovalDecision>(AppError::internal("approval channel closed"));
    co_await services.approvals->insert(key, std::move(sender));
    if (services.emit) {
        json pending = json::array({json{{"arguments", input}, {"id", call_id}, {"tool_name", tool_name}}});
        services.emit("approval:needed", json{{"pending", std::move(pending)}, {"sessionId", key}});
    }
    asio::steady_timer deadline(executor, services.limits.approval);
    auto waited = co_await serialized(receiver.receive() || deadline.async_wait(asio::use_awaitable));
    // An answer took the entry already, or nothing will: the entry goes either way (2).
    (void)co_await services.approvals->remove(key);
    if (waited.index() == 1)
        co_return ApprovalOutcome::TimedOut;
    auto const& decision = std::get<0>(waited);
    if (!decision)
        co_return ApprovalOutcome::Closed;
    co_return decision->approved ? ApprovalOutcome::Approved : ApprovalOutcome::Rejected;
}

using ToolRun = Result<tools::ToolExecutionResult>;

asio::awaitable<void> run_tool(std::shared_ptr<UiCapabilityRegistry> registry, std::string name, std::string call_id,
                               json input, ChannelSender<ToolRun> done)
{
    auto ran = co_await registry->execute_registered_tool(std::move(name), std::move(call_id), std::move(input));
    (void)done.try_send(std::move(ran));
}

// The run goes on a strand of its own, so that a time-out can cancel it from here without
// waiting for it: the tool's frame unwinds at its next wait, and a child of its ends with its
// handle. Nothing of an abandoned run is awaited.
asio::awaitable<std::optional<ToolRun>> run_tool_with_limit(UiActionServices const& services, std::string name,
                                                            std::string call_id, json input)
{
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_channel<ToolRun>(executor, 1);
    auto strand = asio::make_strand(executor);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, run_tool(services.registry, std::move(name), std::move(call_id), std::move(input), std::move(sender)),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    asio::steady_timer deadline(executor, services.limits.execution);
    auto waited = co_await serialized(receiver.receive() || deadline.async_wait(asio::use_awaitable));
    if (waited.index() == 0 && std::get<0>(waited))
        co_return std::move(*std::get<0>(waited));
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    if (waited.index() == 1)
        co_return std::nullopt;
    co_return ToolRun(std::unexpected(AppError::internal("tool run ended without a result")));
}

// The artifact as read again after the approval: still there, still executable and still the
// document whose action was approved.
bool still_holds_action(std::optional<UiArtifactV1> const& artifact, std::string_view document_hash,
                        std::string_view action_id)
{
    return artifact && artifact->status == UiArtifactStatus::Ready && artifact->document_hash == document_hash &&
           find_ui_action(artifact->document.root, action_id);
}

} // namespace

asio::awaitable<Result<UiActionExecuteResultV1>> execute_ui_action(UiActionServices services, Owner owner,
                                                                   UiActionExecuteRequestV1 request)
{
    // 1-2: the input's bytes, bounded before any database or registry work.
    auto const input_text = write_canonical_json(request.input);
    if (input_text.size() > max_ui_action_input_bytes)
        co_return std::unexpected(AppError::validation("UI action input exceeds 256 KiB"));

    // 3-4
    auto loaded = co_await load_ui_artifact(*services.storage, std::string(trim_unicode_whitespace(request.artifact_id)),
                                            owner);
    auto found = CO_TRY(loaded);
    if (!found)
        co_return std::unexpected(AppError::validation("UI artifact not found"));
    auto const artifact = std::move(*found);
    if (artifact.status != UiArtifactStatus::Ready)
        co_return std::unexpected(AppError::validation("UI artifact is not executable"));

    AuditBase base{artifact.id,
                   artifact.execution_id,
                   artifact.session_id,
                   artifact.document_hash,
                   hex_lower(sha256(input_text)),
                   input_text.size()};
    ActionAudit audit(services.storage->writer(), std::move(base));

    // 5: the stale row carries the id as sent.
    if (request.document_hash != artifact.document_hash) {
        audit.action_id_ = request.action_id;
        co_return co_await audit.reject("stale_document_hash",
                                        AppError::validation("UI action document hash is stale"));
    }
    // 6
    std::string const action_id(trim_unicode_whitespace(request.action_id));
    audit.action_id_ = action_id;
    auto action = find_ui_action(artifact.document.root, action_id);
    if (!action)
        co_return co_await audit.reject("forged_action_id",
                                        AppError::security_violation("UI action is not present in persisted artifact"));
    // 7-8
    if (!action->capability_version)
        co_return std::unexpected(AppError::validation("persisted UI action has no capability version"));
    if (!action->schema_hash)
        co_return std::unexpected(AppError::validation("persisted UI action has no schema hash"));
    audit.set_action(action->id, action->capability_id);
    tools::CapabilityBinding binding{action->capability_id, *action->capability_version, *action->schema_hash};

    // 9
    auto looked_up = co_await services.registry->find_available_capability(action->capability_id);
    auto capability = CO_TRY(looked_up);
    if (!capability || capability->availability.kind != tools::CapabilityAvailabilityKind::Available)
        co_return co_await audit.reject("capability_offline", AppError::runtime_unavailable("capability_offline"));
    // 10: the resolver's own error is dropped.
    auto resolving = co_await services.registry->resolve_capability_binding(binding);
    if (!resolving) {
        std::string_view const status = resolving.error().kind() == AppErrorKind::RuntimeUnavailable
                                            ? "capability_offline"
                                            : "capability_binding_invalid";
        co_return co_await audit.reject(status, AppError::validation(std::string(status)));
    }
    auto const resolved = std::move(*resolving);
    // 11
    if (!ui::validate_action_input(capability->input_schema, request.input))
        co_return co_await audit.reject("input_schema_invalid",
                                        AppError::validation("UI action input does not match capability schema"));
    // 12
    auto tool_lookup = co_await services.registry->find_registered_tool(resolved.runtime_tool_id);
    auto tool = CO_TRY(tool_lookup);
    if (!tool)
        co_return co_await audit.reject("capability_offline", AppError::runtime_unavailable("capability_offline"));

    // 13: a UI action is governed and decided in mode `default`, whatever the user's own mode.
    tools::ToolPermissionRequest permission{resolved.requires_approval || action->requires_confirmation};
    auto const decision = tools::check_tool_permission(permission, tools::ChatPermissionMode::Default);
    // 14-15 (1)
    auto const call_id = new_uuid_v4();
    audit.set_call(call_id);
    auto requested = co_await audit.write("ui.action.requested", tools::tool_permission_decision_text(decision));
    if (!requested)
        co_return std::unexpected(AppError::internal("UI action audit write failed"));

    UiActionExecuteResultV1 result;
    result.execution_id = artifact.execution_id;
    result.call_id = call_id;

    // 16
    auto const key = "ui-action:" + artifact.id + ":" + call_id;
    auto approval = co_await await_approval(services, key, call_id, resolved.runtime_tool_id, request.input);
    switch (approval) {
    case ApprovalOutcome::Approved:
        break;
    case ApprovalOutcome::Rejected:
        co_await audit.note("ui.action.rejected", "user_rejected");
        result.status = "rejected";
        result.error_code = "user_rejected";
        co_return result;
    case ApprovalOutcome::TimedOut:
        co_return co_await audit.reject("approval_timeout", AppError::timeout("UI action approval timed out"));
    case ApprovalOutcome::Closed:
        co_return std::unexpected(AppError::internal("UI action approval channel closed"));
    }
    auto approved = co_await audit.write("ui.action.approved", "user_approved"); // (1)
    if (!approved)
        co_return std::unexpected(AppError::internal("UI action audit write failed"));

    // The approval may have waited minutes: the user approved the action of the document as it
    // stood then, so the tool runs only while that document still stands (3).
    auto reloaded = co_await load_ui_artifact(*services.storage, artifact.id, owner);
    if (!reloaded || !still_holds_action(*reloaded, artifact.document_hash, action_id)) {
        co_await audit.note("ui.action.rejected", "artifact_changed");
        if (!reloaded)
            co_return std::unexpected(std::move(reloaded.error()));
        co_return std::unexpected(AppError::validation("UI artifact not found"));
    }

    // 17
    auto ran = co_await run_tool_with_limit(services, resolved.runtime_tool_id, call_id, request.input);
    if (!ran) {
        co_await audit.note("ui.action.failed", "execution_timeout");
        co_return std::unexpected(AppError::timeout("UI action execution timed out"));
    }
    if (!*ran) {
        co_await audit.note("ui.action.failed", "registry_execution_failed");
        co_return std::unexpected(AppError::internal("UI action registry execution failed"));
    }
    auto const& run = **ran;
    result.status = run.success ? "completed" : "failed";
    result.success = run.success;
    result.duration_ms = run.duration_ms;
    result.evidence_count = run.outcome.evidence.size();
    result.artifact_count = run.outcome.artifacts.size();
    result.limitation_count = run.outcome.limitations.size();
    if (!run.success)
        result.error_code = "tool_execution_failed";
    co_await audit.note(run.success ? "ui.action.completed" : "ui.action.failed", result.status);
    co_return result;
}

} // namespace tarvex::generative_ui
