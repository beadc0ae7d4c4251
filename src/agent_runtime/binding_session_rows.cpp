#include "agent_runtime/binding_session_rows.hpp"
#include "core/json_value.hpp"
#include "agent_runtime/binding_snapshot.hpp"

#include "storage/storage.hpp"

#include <functional>

namespace tarvex::agent_runtime {
namespace {

using storage::Connection;

// A column read that fails is a storage error, whatever the row reader called it.
template <class T>
Result<T> storage_column(Result<T> read)
{
    if (!read && read.error().kind() != AppErrorKind::Storage)
        return std::unexpected(AppError::storage(read.error().message()));
    return read;
}

} // namespace

Result<void> UpsertAgentSession::run(Connection& connection) const
{
    std::vector<json> params{agent_session_id,
                             key.chat_session_id,
                             runtime_session_id,
                             runtime_session_path,
                             key.working_directory,
                             key.provider_id,
                             text_or_null(key.provider_account_id),
                             std::string(runtime_package_version),
                             key.snapshot_hash};
    TRY(connection.execute(
        "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
        "working_directory, provider_id, account_id, runtime_package, runtime_version, resource_snapshot_hash, "
        "status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '@earendil-works/pi-coding-agent', ?8, ?9, "
        "'ready', datetime('now')) "
        "ON CONFLICT(chat_session_id) DO UPDATE SET runtime_session_id = excluded.runtime_session_id, "
        "runtime_session_path = excluded.runtime_session_path, working_directory = excluded.working_directory, "
        "provider_id = excluded.provider_id, account_id = excluded.account_id, "
        "runtime_version = excluded.runtime_version, resource_snapshot_hash = excluded.resource_snapshot_hash, "
        "status = 'ready', updated_at = datetime('now')",
        params));
    return {};
}

boost::asio::awaitable<Result<std::optional<std::string>>>
read_session_project_root(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id)
{
    std::function<Result<std::optional<std::optional<std::string>>>(Connection&)> query =
        [chat_session_id](Connection& connection) -> Result<std::optional<std::optional<std::string>>> {
        std::vector<json> params{chat_session_id};
        auto row = TRY(connection.query_row("SELECT p.root_path\nFROM chat_sessions s\n"
                                            "LEFT JOIN chat_projects p ON p.id = s.project_id\nWHERE s.id = ?",
                                            params));
        if (!row)
            return std::optional<std::optional<std::string>>();
        auto root = TRY(storage_column(row->optional_text("root_path")));
        return std::optional<std::optional<std::string>>(std::move(root));
    };
    auto read = co_await storage->read<std::optional<std::optional<std::string>>>(std::move(query));
    auto found = CO_TRY(read);
    if (!found)
        co_return std::unexpected(AppError::invalid_input("chat session does not exist"));
    co_return std::move(*found);
}

boost::asio::awaitable<Result<std::optional<StoredAgentSession>>>
read_stored_agent_session(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id)
{
    std::function<Result<std::optional<StoredAgentSession>>(Connection&)> query =
        [chat_session_id](Connection& connection) -> Result<std::optional<StoredAgentSession>> {
        std::vector<json> params{chat_session_id};
        auto row = TRY(connection.query_row(
            "SELECT id, runtime_session_path FROM agent_sessions WHERE chat_session_id = ?", params));
        if (!row)
            return std::optional<StoredAgentSession>();
        auto id = TRY(storage_column(row->text("id")));
        auto path = TRY(storage_column(row->optional_text("runtime_session_path")));
        return std::optional<StoredAgentSession>(StoredAgentSession{std::move(id), std::move(path)});
    };
    co_return co_await storage->read<std::optional<StoredAgentSession>>(std::move(query));
}

boost::asio::awaitable<Result<std::optional<AgentSessionBinding>>>
read_stored_binding(std::shared_ptr<storage::StorageEngine> storage, std::string chat_session_id)
{
    std::function<Result<std::optional<AgentSessionBinding>>(Connection&)> query =
        [chat_session_id](Connection& connection) -> Result<std::optional<AgentSessionBinding>> {
        std::vector<json> params{chat_session_id};
        auto row = TRY(connection.query_row(
            "SELECT a.runtime_session_id, a.resource_snapshot_hash, a.status, a.created_at, a.updated_at, "
            "c.llm_access_mode, c.llm_provider_id, c.llm_account_id, c.llm_model "
            "FROM agent_sessions a INNER JOIN chat_sessions c ON c.id = a.chat_session_id "
            "WHERE a.chat_session_id = ?",
            params));
        if (!row)
            return std::optional<AgentSessionBinding>();
        auto mode = TRY(storage_column(row->optional_text("llm_access_mode")));
        llm::provider::ModelRoute route;
        if (mode == "byok")
            route.access_mode = llm::provider::LlmAccessMode::Byok;
        else if (mode == "managed")
            route.access_mode = llm::provider::LlmAccessMode::Managed;
        else
            return std::unexpected(AppError::validation("chat session has no model route"));
        auto provider = TRY(storage_column(row->optional_text("llm_provider_id")));
        if (!provider)
            return std::unexpected(AppError::validation("session provider is missing"));
        route.provider_id = std::move(*provider);
        route.account_id = TRY(storage_column(row->optional_text("llm_account_id")));
        auto model = TRY(storage_column(row->optional_text("llm_model")));
        if (!model)
            return std::unexpected(AppError::validation("session model is missing"));
        route.model_id = std::move(*model);

        AgentSessionBinding binding;
        binding.session_id = chat_session_id;
        binding.snapshot_sha256 = TRY(storage_column(row->text("resource_snapshot_hash")));
        binding.runtime_session_id = TRY(storage_column(row->text("runtime_session_id")));
        auto status = TRY(storage_column(row->text("status")));
        binding.bound_at = TRY(storage_column(row->text("created_at")));
        binding.last_used_at = TRY(storage_column(row->text("updated_at")));
        binding.snapshot_id = snapshot_id_of(binding.snapshot_sha256);
        binding.model_route = std::move(route);
        binding.status = status == "ready" ? "ready" : "stale";
        return std::optional<AgentSessionBinding>(std::move(binding));
    };
    co_return co_await storage->read<std::optional<AgentSessionBinding>>(std::move(query));
}

} // namespace tarvex::agent_runtime
