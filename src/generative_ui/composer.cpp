#include "generative_ui/composer.hpp"

#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "generative_ui/composer_contract.hpp"
#include "llm/json_output.hpp"
#include "llm/llm_client.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::generative_ui {

namespace ui = contracts::generative_ui;
using nlohmann::json;
using storage::Connection;

namespace {

constexpr std::string_view log_target = "tarvex::generative_ui";
constexpr std::string_view draft_title = "专用工作台";
constexpr std::string_view draft_summary = "composer_pending";
constexpr std::string_view failed_title = "工作台不可用";

bool is_available(tools::ExecutableToolNodeV1 const& record)
{
    return record.availability.kind == tools::CapabilityAvailabilityKind::Available;
}

Result<void> check_node_bindings(ui::UiNodeV1 const& node, std::vector<tools::ExecutableToolNodeV1> const& records)
{
    if (auto const* bar = std::get_if<ui::ActionBarProps>(&node.component)) {
        for (auto const& action : bar->actions) {
            if (!action.capability_version)
                return std::unexpected(AppError::validation("UI action is missing capability version"));
            if (!action.schema_hash)
                return std::unexpected(AppError::validation("UI action is missing schema hash"));
            auto record = std::find_if(records.begin(), records.end(),
                                       [&](auto const& r) { return r.capability_id == action.capability_id; });
            if (record == records.end())
                return std::unexpected(
                    AppError::validation("UI action capability not found: " + action.capability_id));
            if (!is_available(*record))
                return std::unexpected(
                    AppError::validation("UI action capability is unavailable: " + action.capability_id));
            if (record->capability_version != *action.capability_version || record->schema_hash != *action.schema_hash)
                return std::unexpected(
                    AppError::validation("UI action capability binding is stale: " + action.capability_id));
        }
    }
    for (auto const& child : node.children)
        TRY(check_node_bindings(child, records));
    return {};
}

// The error text as the log may carry it.
std::string redacted_error(AppError const& error) { return redact_composer_text(format_app_error(error)); }

// Steps 1 to 7 of a composition: the checked output, or the error that fails it.
asio::awaitable<Result<ui::UiComposerOutputV1>> ask_composer_model(ComposerServices const& services,
                                                                   UiComposeSource const& source)
{
    auto listed = co_await services.registry->list_tool_capabilities();
    auto records = CO_TRY(listed);
    auto catalog = build_host_action_catalog(records);
    auto message = CO_TRY(build_composer_user_message(source.task_summary, catalog));
    auto request = composer_request(std::move(message));
    auto answered = co_await services.llm->chat_request(std::move(request));
    auto response = CO_TRY(answered);
    auto output = CO_TRY(llm::read_json_output(response));
    if (!output.eligible)
        co_return std::unexpected(AppError::validation("composer declined deterministic eligible task"));
    if (!output.document)
        co_return std::unexpected(AppError::validation("composer returned eligible without document"));
    CO_TRY(ui::validate_ui_document_payload(*output.document));
    CO_TRY(check_action_capability_bindings(*output.document, records));
    co_return output;
}

} // namespace

UiDocumentV1 composer_placeholder_document(std::string body)
{
    UiDocumentV1 document;
    document.root.id = "root";
    document.root.component = ui::SummaryProps{"Tarvex Workspace", std::move(body)};
    return document;
}

Result<contracts::UpsertUiArtifact> build_composer_artifact(std::string artifact_id, Owner owner,
                                                            UiComposeSource const& source, std::string_view title,
                                                            std::optional<std::string> summary,
                                                            UiArtifactStatus status, std::int64_t sequence,
                                                            UiDocumentV1 const& document)
{
    TRY(ui::validate_ui_document_payload(document));
    contracts::UpsertUiArtifact row;
    row.id = std::move(artifact_id);
    row.owner_user_id = std::move(owner);
    row.session_id = source.session_id;
    row.message_id = source.message_id;
    row.execution_id = source.execution_id;
    row.schema_version = 1;
    row.title = std::string(utf8_prefix(trim_unicode_whitespace(title), composer_title_chars));
    row.summary = std::move(summary);
    row.status = std::string(ui::ui_artifact_status_name(status));
    row.sequence = sequence;
    row.document_hash = TRY(ui::validate_and_hash_ui_document(document));
    row.document_json = ui::write_ui_document(document);
    return row;
}

std::vector<json> build_host_action_catalog(std::vector<tools::ExecutableToolNodeV1> const& records)
{
    std::vector<json> catalog;
    for (auto const& record : records) {
        if (!is_available(record))
            continue;
        catalog.push_back({{"capabilityId", record.capability_id},
                           {"capabilityVersion", record.capability_version},
                           {"inputSchema", record.input_schema},
                           {"requiresConfirmation", record.safety.requires_approval},
                           {"schemaHash", record.schema_hash},
                           {"title", record.title}});
    }
    return catalog;
}

Result<void> check_action_capability_bindings(UiDocumentV1 const& document,
                                              std::vector<tools::ExecutableToolNodeV1> const& records)
{
    return check_node_bindings(document.root, records);
}

llm::LlmChatRequest composer_request(std::string user_message)
{
    llm::LlmChatRequest request;
    request.metadata = llm::LlmMetadata{{"feature", "generative_ui_composer_v1"}};
    request.messages.push_back({"system", std::string(COMPOSER_SYSTEM_PROMPT), {}, {}, {}});
    request.messages.push_back({"user", std::move(user_message), {}, {}, {}});
    request.response_format = json{{"type", "json_object"}};
    request.temperature = 0.0f;
    request.max_tokens = 6000;
    request.strict_tools = false;
    return request;
}

asio::awaitable<void> report_ui_composer_failure(ComposerServices const& services, std::string artifact_id, Owner owner,
                                                 UiComposeSource const& source, std::string_view code)
{
    auto document = composer_placeholder_document(std::string(composer_failed_body));
    auto row = build_composer_artifact(artifact_id, owner, source, failed_title, std::string(code),
                                       UiArtifactStatus::Failed, 1, document);
    if (row) {
        // Update only: a draft deleted meanwhile stays deleted.
        auto stored = co_await store_ui_artifact(services.storage->writer(), std::move(*row), UiArtifactWrite::UpdateOnly);
        (void)stored;
    }
    json detail = {{"artifact_id", artifact_id},
                   {"error_code", code},
                   {"execution_id", text_or_null(source.execution_id)},
                   {"session_id", source.session_id},
                   {"status", "failed"}};
    auto audited = co_await write_ui_audit(services.storage->writer(), "ui.composer.failed", std::move(detail));
    (void)audited;
    if (services.emit)
        services.emit("ui-artifact:changed", json{{"artifactId", artifact_id}, {"errorCode", code}, {"status", "failed"}});
}

asio::awaitable<void> compose_ui_for_message(ComposerServices services, std::string artifact_id, Owner owner,
                                             UiComposeSource source)
{
    auto asked = co_await ask_composer_model(services, source);
    if (!asked) {
        log::warn(log_target, "UI composer failed without affecting assistant response",
                  {{"error", redacted_error(asked.error())}});
        co_await report_ui_composer_failure(services, artifact_id, owner, source, "composer_failed");
        co_return;
    }
    auto output = std::move(*asked);
    std::optional<std::string> summary;
    if (output.summary)
        summary = redact_composer_text(*output.summary);
    auto row = build_composer_artifact(artifact_id, owner, source, output.title, std::move(summary),
                                       UiArtifactStatus::Ready, 1, *output.document);
    if (!row) {
        co_await report_ui_composer_failure(services, artifact_id, owner, source, "composer_validation_failed");
        co_return;
    }
    auto document_hash = row->document_hash;
    auto stored = co_await store_ui_artifact(services.storage->writer(), std::move(*row), UiArtifactWrite::UpdateOnly);
    if (!stored) {
        log::warn(log_target, "UI composer artifact write failed", {{"error", redacted_error(stored.error())}});
        co_await report_ui_composer_failure(services, artifact_id, owner, source, "composer_write_failed");
        co_return;
    }
    json detail = {{"artifact_id", artifact_id},
                   {"document_hash", document_hash},
                   {"execution_id", text_or_null(source.execution_id)},
                   {"session_id", source.session_id},
                   {"status", "ready"}};
    auto audited = co_await write_ui_audit(services.storage->writer(), "ui.composer.completed", std::move(detail));
    (void)audited;
    if (services.emit)
        services.emit("ui-artifact:changed",
                      json{{"artifactId", artifact_id}, {"documentHash", document_hash}, {"status", "ready"}});
}

// ---- the command ----

std::string write_compose_response(UiComposeForMessageResponseV1 const& response)
{
    std::string out = "{\"eligible\":";
    out += response.eligible ? "true" : "false";
    out += ",\"reason\":";
    append_canonical_string(out, response.reason);
    out += ",\"artifact\":";
    out += response.artifact ? ui::write_ui_artifact(*response.artifact) : std::string("null");
    out.push_back('}');
    return out;
}

std::optional<json> parse_message_metadata(std::optional<std::string> const& metadata)
{
    if (!metadata)
        return std::nullopt;
    return parse_json(*metadata);
}

std::optional<std::string> execution_id_from_metadata(std::optional<json> const& metadata)
{
    if (!metadata || !metadata->is_object())
        return std::nullopt;
    for (char const* key : {"execution_id", "executionId"}) {
        auto found = metadata->find(key);
        if (found == metadata->end())
            continue;
        if (found->is_string())
            return found->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

struct MessageSource {
    std::string content;
    std::optional<std::string> metadata;
};

struct RunRow {
    std::string id;
    std::string status;
};

using MessageQuery = std::function<Result<MessageSource>(Connection&)>;
using RunQuery = std::function<Result<std::optional<RunRow>>(Connection&)>;

// Built outside the coroutine: g++ 12 mishandles closures made in a co_await.
MessageQuery message_query(std::string session_id, std::string message_id, Owner owner)
{
    return [session_id = std::move(session_id), message_id = std::move(message_id),
            owner = std::move(owner)](Connection& connection) -> Result<MessageSource> {
        std::vector<json> params{message_id, session_id, text_or_null(owner), text_or_null(owner)};
        auto row = TRY(connection.query_row(
            "SELECT m.content, m.metadata, m.role FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id "
            "WHERE m.id = ? AND m.session_id = ? AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) "
            "LIMIT 1",
            params));
        if (!row)
            return std::unexpected(AppError::validation("assistant message not found in owned session"));
        auto role = TRY(row->text("role"));
        if (role != "assistant")
            return std::unexpected(AppError::validation("UI composer only accepts assistant messages"));
        MessageSource source;
        source.content = TRY(row->text("content"));
        source.metadata = TRY(row->optional_text("metadata"));
        return source;
    };
}

RunQuery run_query(std::string session_id, std::string message_id, std::optional<std::string> execution_id, Owner owner)
{
    return [session_id = std::move(session_id), message_id = std::move(message_id),
            execution_id = std::move(execution_id), owner = std::move(owner)](Connection& connection)
               -> Result<std::optional<RunRow>> {
        std::vector<json> params{session_id,          message_id,          text_or_null(execution_id),
                                 text_or_null(owner), text_or_null(owner), message_id};
        auto row = TRY(connection.query_row(
            "SELECT r.id, r.status FROM agent_runs r JOIN agent_sessions a ON a.id = r.agent_session_id "
            "JOIN chat_sessions s ON s.id = a.chat_session_id WHERE a.chat_session_id = ? "
            "AND (r.assistant_message_id = ? OR r.id = ?) "
            "AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) "
            "ORDER BY CASE WHEN r.assistant_message_id = ? THEN 0 ELSE 1 END, r.created_at DESC LIMIT 1",
            params));
        if (!row)
            return std::optional<RunRow>{};
        RunRow run;
        run.id = TRY(row->text("id"));
        run.status = TRY(row->text("status"));
        return std::optional<RunRow>(std::move(run));
    };
}

bool run_has_ended(std::string_view status)
{
    return status == "settled" || status == "aborted" || status == "failed";
}

} // namespace

std::string composer_task_summary(std::string_view content)
{
    auto redacted = redact_composer_text(trim_unicode_whitespace(content));
    return std::string(utf8_prefix(redacted, composer_summary_chars));
}

asio::awaitable<UiOutcome<UiComposeForMessageResponseV1>>
compose_for_message(std::shared_ptr<storage::StorageEngine> storage, UiComposeForMessageRequestV1 request, Owner owner,
                    ComposerScheduler schedule)
{
    constexpr std::string_view source_step = "ui_compose.source";
    std::string session_id(trim_unicode_whitespace(request.session_id));
    std::string message_id(trim_unicode_whitespace(request.message_id));

    auto read_message = message_query(session_id, message_id, owner);
    auto message_read = co_await storage->read<MessageSource>(std::move(read_message));
    if (!message_read)
        co_return std::unexpected(UiFailure{std::move(message_read).error(), source_step});
    auto execution_id = execution_id_from_metadata(parse_message_metadata(message_read->metadata));
    auto read_run = run_query(session_id, message_id, std::move(execution_id), owner);
    auto run_read = co_await storage->read<std::optional<RunRow>>(std::move(read_run));
    if (!run_read)
        co_return std::unexpected(UiFailure{std::move(run_read).error(), source_step});
    auto task_summary = composer_task_summary(message_read->content);

    UiComposeForMessageResponseV1 response;
    if (!*run_read) {
        response.reason = "no_execution";
        co_return response;
    }
    if (!run_has_ended((*run_read)->status)) {
        response.reason = "execution_not_terminal";
        co_return response;
    }

    UiComposeSource source{session_id, message_id, (*run_read)->id, std::move(task_summary)};
    auto artifact_id = new_uuid_v4();
    auto placeholder = composer_placeholder_document(std::string(composer_draft_body));
    auto draft = build_composer_artifact(artifact_id, owner, source, draft_title, std::string(draft_summary),
                                         UiArtifactStatus::Draft, 0, placeholder);
    if (!draft)
        co_return std::unexpected(UiFailure{std::move(draft).error(), "ui_compose.draft"});
    auto stored = co_await store_ui_artifact(storage->writer(), std::move(*draft), UiArtifactWrite::InsertOrUpdate);
    if (!stored)
        co_return std::unexpected(UiFailure{std::move(stored).error(), "ui_compose.draft.write"});
    auto read_back = co_await load_ui_artifact(*storage, artifact_id, owner);
    // The task runs whatever the read-back gives: a stored draft is never left without its task.
    schedule(artifact_id, owner, std::move(source));
    if (!read_back)
        co_return std::unexpected(UiFailure{std::move(read_back).error(), "ui_compose.draft.read"});
    response.eligible = true;
    response.reason = "eligible_scheduled";
    response.artifact = std::move(*read_back);
    co_return response;
}

} // namespace tarvex::generative_ui
