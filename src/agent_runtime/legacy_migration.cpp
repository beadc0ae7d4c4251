/*
 * Works in three stages: one query picks a batch of chat sessions, the bridge converts their
 * messages one session after another, and then each result is written in its own transaction. The
 * queries are small factories returning a callable, which the storage later runs with a
 * connection. No transaction spans the bridge runs and the writes, so the write stage reads the
 * session's route and message ids afresh and compares the count with what the bridge returned.
 * Gaining an agent_sessions row takes a session out of the selection, which lets a later run pick
 * up the ones that failed.
 */
#include "agent_runtime/legacy_migration.hpp"

#include "agent_control/credential_adapter.hpp"
#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/binding_session_rows.hpp"
#include "agent_runtime/run_context.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view migration_operation = "agent.runtime.legacy_session_migration";
// Stands in for the provider of a chat session that has none recorded.
constexpr std::string_view managed_provider_id = "tarvex";

// project_root is empty both for a session without a project and for a project whose root path is
// an empty string.
struct LegacySessionCandidate {
    std::string chat_session_id;
    std::optional<std::string> project_root;
};

// Carries one bridge run to the write stage. The working directory is the one the bridge was
// given, kept here so that the stored row names the same folder as the runtime session.
struct SessionMigrationOutcome {
    std::string chat_session_id;
    std::string working_directory;
    BridgeOutcome result;
};

// Both columns may be null in the chat session's row, independently of each other.
struct SessionRoute {
    std::optional<std::string> provider_id;
    std::optional<std::string> account_id;
};

void warn_failed_session(std::string_view code)
{
    // The chat session's id stays out of the log.
    log::warn(service_log_target, migration_warning,
              {{"operation", migration_operation}, {"migration_error_code", std::string(code)}});
}

// The limit is captured by value because the callable runs after this function has returned. The
// LEFT JOIN keeps sessions that belong to no project. Requiring a user or assistant message
// matters as well, since migrate_session_via_bridge refuses an empty message list. The oldest
// sessions come first, with rowid settling equal creation times.
std::function<Result<std::vector<LegacySessionCandidate>>(storage::Connection&)> select_candidates(std::uint32_t limit)
{
    return [limit](storage::Connection& connection) -> Result<std::vector<LegacySessionCandidate>> {
        std::vector<json> params{limit};
        auto rows = TRY(connection.query(
            "SELECT s.id AS id, p.root_path AS root_path FROM chat_sessions s "
            "LEFT JOIN chat_projects p ON p.id = s.project_id "
            "WHERE NOT EXISTS (SELECT 1 FROM agent_sessions a WHERE a.chat_session_id = s.id) "
            "AND EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id AND m.role IN ('user', 'assistant')) "
            "ORDER BY s.created_at ASC, s.rowid ASC LIMIT ?",
            params));
        std::vector<LegacySessionCandidate> candidates;
        for (auto const& row : rows) {
            LegacySessionCandidate candidate{TRY(row.text("id")), TRY(row.optional_text("root_path"))};
            // An empty root is treated like no project, so the session falls back to the default
            // folder.
            if (candidate.project_root && candidate.project_root->empty())
                candidate.project_root.reset();
            candidates.push_back(std::move(candidate));
        }
        return candidates;
    };
}

// Gives the messages in the order the bridge receives them. read_message_ids must use the same
// filter and the same order, because entry ids are later matched to messages purely by position.
std::function<Result<std::vector<BridgeMessage>>(storage::Connection&)> load_messages(std::string chat_session_id)
{
    return [id = std::move(chat_session_id)](storage::Connection& connection) -> Result<std::vector<BridgeMessage>> {
        std::vector<json> params{id};
        auto rows = TRY(connection.query(
            "SELECT role, content, CAST(strftime('%s', created_at) AS INTEGER) AS seconds FROM chat_messages "
            "WHERE session_id = ? AND role IN ('user', 'assistant') ORDER BY created_at ASC, rowid ASC",
            params));
        std::vector<BridgeMessage> messages;
        for (auto const& row : rows) {
            // The query yields whole seconds, so fractions are lost: a message stored one minute
            // after the Unix epoch gives 60 and is sent as 60000. A time SQLite cannot read gives
            // null and is sent as 0, which the bridge's check for negative timestamps still
            // accepts.
            auto seconds = TRY(row.optional_integer("seconds"));
            messages.push_back({TRY(row.text("role")), TRY(row.text("content")), seconds ? *seconds * 1000 : 0});
        }
        return messages;
    };
}

// Two kinds of absence are kept apart: no chat session row gives an empty optional, while a row
// with null columns gives a SessionRoute with empty members.
std::function<Result<std::optional<SessionRoute>>(storage::Connection&)> read_route(std::string chat_session_id)
{
    return [id = std::move(chat_session_id)](storage::Connection& connection) -> Result<std::optional<SessionRoute>> {
        std::vector<json> params{id};
        auto row = TRY(connection.query_row("SELECT llm_provider_id, llm_account_id FROM chat_sessions WHERE id = ?",
                                            params));
        if (!row)
            return std::optional<SessionRoute>();
        return SessionRoute{TRY(row->optional_text("llm_provider_id")), TRY(row->optional_text("llm_account_id"))};
    };
}

// Position i here has to be the message at position i in load_messages, so a change to either
// WHERE or ORDER BY clause must be made in both.
std::function<Result<std::vector<std::string>>(storage::Connection&)> read_message_ids(std::string chat_session_id)
{
    return [id = std::move(chat_session_id)](storage::Connection& connection) -> Result<std::vector<std::string>> {
        std::vector<json> params{id};
        auto rows = TRY(connection.query("SELECT id FROM chat_messages WHERE session_id = ? AND role IN "
                                         "('user', 'assistant') ORDER BY created_at ASC, rowid ASC",
                                         params));
        std::vector<std::string> ids;
        for (auto const& row : rows)
            ids.push_back(TRY(row.text("id")));
        return ids;
    };
}

// Hashes the manifest's raw bytes, so even a change in whitespace gives a different snapshot hash.
// The file is read anew on each call, and a read failure comes back as an I/O error.
Result<std::string> runtime_manifest_hash(AgentRuntimeService& service)
{
    auto resource_dir = TRY(resolve_agent_runtime_resource_dir(service.app().resource_dir()));
    auto bytes = read_file_bytes(resource_dir / "runtime-manifest.json");
    if (!bytes)
        return std::unexpected(AppError::io_from_errno(bytes.error().value()));
    return hex_lower(sha256(*bytes));
}

// Builds the statements without running them: first the session's row, then one update per
// message. message_ids[i] is paired with session.entry_ids[i], so the caller must have made sure
// that both lists have the same length.
std::vector<storage::SqlStatement> migrated_session_statements(SessionMigrationOutcome const& outcome,
                                                               MigratedRuntimeSession const& session,
                                                               SessionRoute const& route,
                                                               std::vector<std::string> const& message_ids,
                                                               std::string const& snapshot_hash)
{
    auto const agent_session_id = migrated_agent_session_id(outcome.chat_session_id);
    // The fallback is applied before the mapping, so a session without a provider goes through
    // map_pi_provider_id like any other.
    auto provider = agent_control::map_pi_provider_id(route.provider_id.value_or(std::string(managed_provider_id)));
    std::vector<storage::SqlStatement> statements;
    // The values follow the order of the columns, ten of them; the two states and the time are
    // written in the SQL itself. The id is derived from the chat session, so a repeat computes the
    // same one: the conflict leaves the existing row untouched, and the updates after it still
    // match messages that already carry this id.
    statements.push_back(
        {"INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
         "working_directory, provider_id, account_id, runtime_package, runtime_version, resource_snapshot_hash, "
         "migration_status, status, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'migrated', 'ready', "
         "datetime('now')) ON CONFLICT DO NOTHING",
         {agent_session_id, outcome.chat_session_id, session.session_id, session.path, outcome.working_directory,
          provider, route.account_id ? json(*route.account_id) : json(nullptr), runtime_package_name,
          runtime_package_version, snapshot_hash}});
    // A message already linked to another agent session keeps its link.
    for (std::size_t i = 0; i < message_ids.size(); ++i)
        statements.push_back({"UPDATE chat_messages SET agent_session_id = ?, agent_entry_id = ? WHERE id = ? AND "
                              "session_id = ? AND (agent_session_id IS NULL OR agent_session_id = ?)",
                              {agent_session_id, session.entry_ids[i], message_ids[i], outcome.chat_session_id,
                               agent_session_id}});
    return statements;
}

// Writes one migrated session. Gives the failure code of a session that is left as it was, or
// the error that ends the run.
asio::awaitable<Result<std::optional<std::string>>> apply_migrated_session(AgentRuntimeService& service,
                                                                           SessionMigrationOutcome const& outcome,
                                                                           MigratedRuntimeSession const& session)
{
    // Dereferenced without a check because run_legacy_migration has already returned an error if
    // there is no storage.
    auto& storage = *service.parts().storage;
    auto route_query = read_route(outcome.chat_session_id);
    auto route_read = co_await storage.read<std::optional<SessionRoute>>(std::move(route_query));
    auto route = CO_TRY(std::move(route_read));
    // The row existed when the candidates were selected. If it is gone by now, the whole run ends,
    // unlike a changed message count or a refused write, which skip only this session.
    if (!route)
        co_return std::unexpected(AppError::storage("migrated chat session row is missing"));
    auto ids_query = read_message_ids(outcome.chat_session_id);
    auto ids_read = co_await storage.read<std::vector<std::string>>(std::move(ids_query));
    auto message_ids = CO_TRY(std::move(ids_read));
    // A message added since the bridge ran: the session waits for the next readiness.
    if (message_ids.size() != session.entry_ids.size())
        co_return std::optional<std::string>(code_count_mismatch);
    // Read only once the counts agree, so a session that is about to be skipped costs no hashing.
    // A manifest that cannot be read ends the run.
    auto snapshot_hash = CO_TRY(runtime_manifest_hash(service));
    auto statements = migrated_session_statements(outcome, session, *route, message_ids, snapshot_hash);
    // The row and its message links go in together. A row written without its links would take the
    // session out of the selection while its messages stayed unlinked.
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    // A refused write (a stale account, an entry already linked) concerns this session alone.
    if (!written)
        co_return std::optional<std::string>(code_database_failed);
    co_return std::optional<std::string>();
}

} // namespace

// Depends on nothing but the chat session id, so repeated runs agree on the name without a lookup.
// The 15 characters of the prefix and 64 hex digits make 79 characters.
std::string migrated_agent_session_id(std::string_view chat_session_id)
{
    return std::string(migrated_agent_session_prefix) + hex_lower(sha256(chat_session_id));
}

// Only puts paths together and creates nothing on disk. The time limit and the batch size are not
// named here, so they keep the initial values of MigrationBridgeConfig.
Result<MigrationBridgeConfig> migration_config_for(AgentRuntimeService& service,
                                                   platform_node_runtime::PlatformNodeRuntime const& node)
{
    auto resource_dir = TRY(resolve_agent_runtime_resource_dir(service.app().resource_dir()));
    auto data_dir = agent_runtime_data_dir(service.data_dir());
    return MigrationBridgeConfig{.node_executable = node.node_executable,
                                 .bridge_script = resource_dir / "migrate-session.mjs",
                                 .session_dir = data_dir / "sessions" / "migrated",
                                 .default_cwd = data_dir / "workspaces" / "legacy"};
}

// The configuration is taken by value and lives in the coroutine's frame, but service is a
// reference and must stay alive until the awaited run has finished.
asio::awaitable<Result<void>> run_legacy_migration(AgentRuntimeService& service, MigrationBridgeConfig config)
{
    // This has to come before validate_migration_launch, which requires default_cwd to be an
    // existing directory. A folder that is already there is no error.
    for (auto const& directory : {config.session_dir, config.default_cwd}) {
        std::error_code error;
        fs::create_directories(directory, error);
        if (error)
            co_return std::unexpected(AppError::io_from_errno(error.value()));
    }
    CO_TRY(validate_migration_launch(config));
    // Sessions without a usable project folder send this path as JSON. Checking it once ends the
    // run before any query, where otherwise each of those sessions would fail by itself in the
    // bridge.
    auto const default_cwd = config.default_cwd.string();
    if (!is_valid_utf8(default_cwd))
        co_return std::unexpected(AppError::invalid_input("path must be UTF-8"));
    if (!service.parts().storage)
        co_return std::unexpected(AppError::storage("storage is unavailable"));
    auto& storage = *service.parts().storage;

    auto candidate_query = select_candidates(config.batch_limit);
    auto selected = co_await storage.read<std::vector<LegacySessionCandidate>>(std::move(candidate_query));
    auto candidates = CO_TRY(std::move(selected));

    // Every bridge runs before anything is written.
    std::vector<SessionMigrationOutcome> outcomes;
    // The bridges run one at a time, so the durations add up: five sessions that each use up a 30
    // second limit hold back the first write for about 150 seconds. A failed message query leaves
    // the function here, with nothing written yet.
    for (auto const& candidate : candidates) {
        std::string cwd = default_cwd;
        std::error_code error;
        // The overload with an error code does not throw, so a project folder that was deleted or
        // cannot be reached simply leaves the default folder in place.
        if (candidate.project_root && fs::is_directory(*candidate.project_root, error))
            cwd = *candidate.project_root;
        auto message_query = load_messages(candidate.chat_session_id);
        auto loaded = co_await storage.read<std::vector<BridgeMessage>>(std::move(message_query));
        auto messages = CO_TRY(std::move(loaded));
        auto result = co_await migrate_session_via_bridge(config, candidate.chat_session_id, cwd, std::move(messages));
        // cwd can be moved now because the bridge call above took its own copy.
        outcomes.push_back({candidate.chat_session_id, std::move(cwd), std::move(result)});
    }

    // A bridge failure is logged and passed over. An error from apply_migrated_session ends the
    // loop, and the sessions written before it stay written, since each had its own transaction.
    for (auto const& outcome : outcomes) {
        if (!outcome.result) {
            warn_failed_session(outcome.result.error());
            continue;
        }
        auto applied = co_await apply_migrated_session(service, outcome, *outcome.result);
        auto failed_code = CO_TRY(std::move(applied));
        if (failed_code)
            warn_failed_session(*failed_code);
    }
    co_return Result<void>{};
}

// A configuration that cannot be resolved is returned before a directory is created or a query
// runs.
asio::awaitable<Result<void>> migrate_legacy_sessions(AgentRuntimeService& service,
                                                      platform_node_runtime::PlatformNodeRuntime const& node)
{
    auto config = migration_config_for(service, node);
    auto checked = CO_TRY(std::move(config));
    co_return co_await run_legacy_migration(service, std::move(checked));
}

} // namespace tarvex::agent_runtime
