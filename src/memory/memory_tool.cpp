#include "memory/memory_tool.hpp"

#include <limits>
#include <set>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_scan.hpp"
#include "memory/memory_settings.hpp"
#include "memory/memory_tombstone.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::memory {

namespace {

std::int64_t char_count(std::string_view text) { return static_cast<std::int64_t>(utf8_char_count(text)); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// One planning run: the profile's active totals and the ids already claimed by this batch.
struct Planner {
    MemoryCore const& core;
    MemoryToolScope const& scope;
    std::int64_t user_total = 0;
    std::int64_t memory_total = 0;
    std::set<std::string> touched;
    MemoryToolPlan plan;

    std::int64_t& total(MemoryKind kind) { return kind == MemoryKind::User ? user_total : memory_total; }
    void add_chars(MemoryKind kind, std::string_view text) { total(kind) = saturating_add(total(kind), char_count(text)); }
    void remove_active(MemoryEntry const& entry)
    {
        if (entry.status == MemoryStatus::Active)
            total(entry.kind) = saturating_add(total(entry.kind), -char_count(entry.content));
    }

    Result<void> claim(std::string const& id)
    {
        if (!touched.insert(id).second)
            return std::unexpected(AppError::invalid_input("同一批处理中重复修改记忆 " + id));
        return {};
    }

    boost::asio::awaitable<Result<MemoryEntry>> check_entry(std::string const& id, std::int64_t expected_revision)
    {
        auto read = co_await get_memory_entry(core, id);
        auto entry = CO_TRY(std::move(read));
        CO_TRY(check_memory_owner(entry, scope.account_id, scope.profile_id));
        if (entry.revision != expected_revision)
            co_return std::unexpected(AppError::validation("记忆 " + id + " revision 已变化"));
        if (entry.project_id && (!scope.project_id || *scope.project_id != *entry.project_id))
            co_return std::unexpected(AppError::security_violation("记忆不属于当前会话项目"));
        co_return entry;
    }

    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> load_expected(std::vector<std::string> const& ids,
                                                                          ExpectedRevisions const& revisions)
    {
        std::vector<MemoryEntry> entries;
        for (auto const& id : ids) {
            CO_TRY(claim(id));
            auto expected = revisions.find(id);
            if (expected == revisions.end())
                co_return std::unexpected(AppError::invalid_input("缺少记忆 " + id + " 的 expectedRevision"));
            auto checked = co_await check_entry(id, expected->second);
            entries.push_back(CO_TRY(std::move(checked)));
        }
        co_return entries;
    }

    void archive(MemoryEntry const& entry)
    {
        remove_active(entry);
        plan.statements.push_back(WriteStatement{"UPDATE memory_v2_entries SET status='archived', revision=revision+1, "
                                                 "updated_at=datetime('now') WHERE id=? AND revision=?",
                                                 {entry.id, entry.revision}});
    }

    NewToolEntry new_entry(MemoryKind kind, MemoryContentScan scan, std::int64_t confidence, std::string provenance)
    {
        return NewToolEntry{new_uuid_v4(), scope.account_id, scope.profile_id, scope.session_id, scope.surface,
                            scope.project_id, kind, std::move(scan.content), confidence, std::move(provenance),
                            std::move(scan.scan_status), std::move(scan.scan_reasons)};
    }

    boost::asio::awaitable<Result<void>> run(AddOperation const& op)
    {
        auto scan = CO_TRY(scan_memory_content(op.content));
        auto entry = new_entry(op.kind, std::move(scan), clamp_confidence(op.confidence.value_or(90)),
                               "agent_memory_tool");
        auto found = co_await find_memory_duplicate(core, plan.statements, scope.account_id, scope.profile_id, op.kind,
                                                    memory_content_hash(entry.content), std::nullopt);
        if (auto duplicate = CO_TRY(std::move(found))) {
            plan.result_ids.push_back(std::move(*duplicate));
            co_return Result<void>{};
        }
        add_chars(op.kind, entry.content);
        plan.statements.push_back(insert_memory_entry(entry));
        plan.result_ids.push_back(entry.id);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> run(ReplaceOperation const& op)
    {
        CO_TRY(claim(op.id));
        auto checked = co_await check_entry(op.id, op.expected_revision);
        auto entry = CO_TRY(std::move(checked));
        auto scan = CO_TRY(scan_memory_content(op.content));
        if (entry.status == MemoryStatus::Active) {
            remove_active(entry);
            add_chars(entry.kind, scan.content);
        }
        plan.statements.push_back(WriteStatement{
            "UPDATE memory_v2_entries SET content=?, content_hash=?, scan_status=?, scan_reasons=?, "
            "revision=revision+1, updated_at=datetime('now') WHERE id=? AND revision=?",
            {scan.content, memory_content_hash(scan.content), scan.scan_status, json(scan.scan_reasons), op.id,
             op.expected_revision}});
        plan.result_ids.push_back(op.id);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> run(DeleteOperation const& op)
    {
        CO_TRY(claim(op.id));
        auto checked = co_await check_entry(op.id, op.expected_revision);
        auto entry = CO_TRY(std::move(checked));
        remove_active(entry);
        if (op.permanent) {
            plan.statements.push_back(upsert_memory_tombstone(entry));
            plan.statements.push_back(
                WriteStatement{"DELETE FROM memory_v2_entries WHERE id=? AND revision=?", {op.id, op.expected_revision}});
        } else {
            plan.statements.push_back(WriteStatement{
                "UPDATE memory_v2_entries SET status='deleted', deleted_at=datetime('now'), revision=revision+1, "
                "updated_at=datetime('now') WHERE id=? AND revision=?",
                {op.id, op.expected_revision}});
            plan.result_ids.push_back(op.id);
        }
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> run(MergeOperation const& op)
    {
        if (op.ids.size() < 2)
            co_return std::unexpected(AppError::invalid_input("merge 至少需要两条记忆"));
        auto loaded = co_await load_expected(op.ids, op.expected_revisions);
        auto entries = CO_TRY(std::move(loaded));
        auto const kind = op.kind.value_or(entries.front().kind);
        auto scan = CO_TRY(scan_memory_content(op.content));
        for (auto const& entry : entries)
            archive(entry);
        add_chars(kind, scan.content);
        auto entry = new_entry(kind, std::move(scan), 90, "agent_memory_merge");
        plan.statements.push_back(insert_memory_entry(entry));
        plan.result_ids.push_back(entry.id);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> run(DeduplicateOperation const& op)
    {
        if (op.remove_ids.empty() ||
            std::find(op.remove_ids.begin(), op.remove_ids.end(), op.keep_id) != op.remove_ids.end())
            co_return std::unexpected(AppError::invalid_input("deduplicate 参数无效"));
        std::vector<std::string> ids{op.keep_id};
        ids.insert(ids.end(), op.remove_ids.begin(), op.remove_ids.end());
        auto loaded = co_await load_expected(ids, op.expected_revisions);
        auto entries = CO_TRY(std::move(loaded));
        for (std::size_t i = 1; i < entries.size(); ++i)
            archive(entries[i]);
        plan.result_ids.push_back(op.keep_id);
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> run(CompactOperation const& op)
    {
        if (op.source_ids.size() < 2)
            co_return std::unexpected(AppError::invalid_input("compact 至少需要两条记忆"));
        auto loaded = co_await load_expected(op.source_ids, op.expected_revisions);
        auto entries = CO_TRY(std::move(loaded));
        for (auto const& entry : entries)
            if (entry.kind != op.kind)
                co_return std::unexpected(AppError::validation("compact 来源类型不一致"));
        auto scan = CO_TRY(scan_memory_content(op.content));
        for (auto const& entry : entries)
            archive(entry);
        add_chars(op.kind, scan.content);
        auto entry = new_entry(op.kind, std::move(scan), 90, "agent_memory_compact");
        auto found = co_await find_memory_duplicate(core, plan.statements, scope.account_id, scope.profile_id, op.kind,
                                                    memory_content_hash(entry.content), std::nullopt);
        if (auto duplicate = CO_TRY(std::move(found)))
            co_return std::unexpected(
                AppError::validation("合并结果与已有记忆 " + *duplicate + " 内容重复，请调整措辞"));
        plan.statements.push_back(insert_memory_entry(entry));
        plan.result_ids.push_back(entry.id);
        co_return Result<void>{};
    }
};

bool has_compact(std::vector<MemoryToolOperation> const& operations)
{
    return std::any_of(operations.begin(), operations.end(),
                       [](auto const& op) { return std::holds_alternative<CompactOperation>(op); });
}

struct RequestRow {
    std::string operation_hash;
    std::string status;
    std::string result_ids;
    bool lease_active = false;
};

boost::asio::awaitable<Result<std::optional<RequestRow>>> read_request(MemoryCore const& core,
                                                                      MemoryToolScope const& scope,
                                                                      std::string const& key)
{
    std::vector<json> params{scope.account_id, scope.profile_id, key};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::optional<RequestRow>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::optional<RequestRow>> {
            auto row = TRY(connection.query_row(
                "SELECT operation_hash, status, result_ids, lease_until > datetime('now') AS lease_active "
                "FROM memory_v2_tool_requests WHERE account_id=? AND profile_id=? AND idempotency_key=?",
                params));
            if (!row)
                return std::optional<RequestRow>();
            return std::optional<RequestRow>(RequestRow{TRY(row->text("operation_hash")), TRY(row->text("status")),
                                                        TRY(row->text("result_ids")),
                                                        TRY(row->integer("lease_active")) != 0});
        };
    co_return co_await core.storage().read<std::optional<RequestRow>>(std::move(query));
}

Result<std::vector<std::string>> stored_ids(std::string const& text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return std::unexpected(AppError::serialization("result_ids 不是 JSON 数组"));
    auto ids = JsonRead<std::vector<std::string>>::read(*parsed);
    if (!ids)
        return std::unexpected(AppError::serialization(std::move(ids).error()));
    return std::move(*ids);
}

// The compaction stop: refused within 24 hours of the third failure in a row, lifted after.
boost::asio::awaitable<Result<void>> compaction_guard(MemoryCore const& core, MemoryToolScope const& scope)
{
    std::vector<json> params{scope.account_id, scope.profile_id};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::pair<bool, bool>>(storage::Connection&)> query =
        [params](storage::Connection& connection) -> Result<std::pair<bool, bool>> {
            auto row = TRY(connection.query_row(
                "SELECT stopped FROM memory_v2_compact_state WHERE account_id=? AND profile_id=?", params));
            if (!row || TRY(row->integer("stopped")) != 1)
                return std::pair<bool, bool>{false, false};
            auto lapsed = TRY(connection.query_integer(
                "SELECT COUNT(*) FROM memory_v2_compact_state WHERE account_id=? AND profile_id=? AND stopped=1 "
                "AND updated_at < datetime('now', '-24 hours')",
                params));
            return std::pair<bool, bool>{true, lapsed > 0};
        };
    auto read = co_await core.storage().read<std::pair<bool, bool>>(std::move(query));
    auto const state = CO_TRY(std::move(read));
    if (!state.first)
        co_return Result<void>{};
    if (!state.second)
        co_return std::unexpected(AppError::validation("记忆 compact 已连续失败三次，已停止自动整理"));
    co_return co_await memory_exec_write(core, "UPDATE memory_v2_compact_state SET failures=0, stopped=0, "
                                         "updated_at=datetime('now') WHERE account_id=? AND profile_id=?",
                                         std::move(params));
}

boost::asio::awaitable<Result<void>> record_compaction(MemoryCore const& core, MemoryToolScope const& scope,
                                                       bool succeeded)
{
    std::vector<json> params{scope.account_id, scope.profile_id};
    // A success (or a replay) clears the count; the third failure in a row stops compaction.
    constexpr std::string_view cleared =
        "INSERT INTO memory_v2_compact_state (account_id, profile_id, failures, stopped, updated_at) "
        "VALUES (?, ?, 0, 0, datetime('now')) ON CONFLICT(account_id, profile_id) DO UPDATE SET failures=0, "
        "stopped=0, updated_at=datetime('now')";
    constexpr std::string_view counted =
        "INSERT INTO memory_v2_compact_state (account_id, profile_id, failures, stopped, updated_at) "
        "VALUES (?, ?, 1, 0, datetime('now')) ON CONFLICT(account_id, profile_id) DO UPDATE SET "
        "failures=failures+1, stopped=CASE WHEN failures+1>=3 THEN 1 ELSE 0 END, updated_at=datetime('now')";
    co_return co_await memory_exec_write(core, succeeded ? cleared : counted, std::move(params));
}

// The batch's own error stands whatever happens to this mark.
boost::asio::awaitable<void> mark_request_failed(MemoryCore const& core, MemoryToolScope const& scope,
                                                 std::string const& key)
{
    std::vector<json> params{scope.account_id, scope.profile_id, key};
    auto marked = co_await memory_exec_write(core,
                                             "UPDATE memory_v2_tool_requests SET status='failed', "
                                             "lease_until=datetime('now'), updated_at=datetime('now') "
                                             "WHERE account_id=? AND profile_id=? AND idempotency_key=?",
                                             std::move(params));
    (void)marked;
}

// Steps under the write lock: the idempotency record, the plan and the one checked commit.
boost::asio::awaitable<Result<MemoryToolBatchResult>> run_locked(MemoryCore const& core, MemoryToolScope const& scope,
                                                                 MemoryToolRequest const& request,
                                                                 std::string const& operation_hash)
{
    auto looked = co_await read_request(core, scope, request.idempotency_key);
    auto existing = CO_TRY(std::move(looked));
    if (existing) {
        if (existing->operation_hash != operation_hash)
            co_return std::unexpected(AppError::validation("idempotencyKey 已用于不同的 memory 操作"));
        if (existing->status == "completed")
            co_return MemoryToolBatchResult{CO_TRY(stored_ids(existing->result_ids)), true};
        if (existing->status == "processing" && existing->lease_active)
            co_return std::unexpected(AppError::validation("相同 memory 操作正在处理中"));
    }
    std::vector<json> claim_params{request.idempotency_key, operation_hash, scope.account_id, scope.profile_id,
                                   scope.session_id};
    // A row that exists keeps its hash, session and result ids; only its state and lease change.
    auto claimed = co_await memory_exec_write(core,
        "INSERT INTO memory_v2_tool_requests (idempotency_key, operation_hash, account_id, profile_id, session_id, "
        "status, lease_until, updated_at) VALUES (?, ?, ?, ?, ?, 'processing', datetime('now', '+5 minutes'), "
        "datetime('now')) ON CONFLICT(account_id, profile_id, idempotency_key) DO UPDATE SET status='processing', "
        "lease_until=datetime('now', '+5 minutes'), updated_at=datetime('now')",
        std::move(claim_params));
    CO_TRY(std::move(claimed));

    auto planned = co_await plan_memory_tool_operations(core, scope, request.operations);
    if (!planned) {
        co_await mark_request_failed(core, scope, request.idempotency_key);
        co_return std::unexpected(std::move(planned).error());
    }
    auto plan = std::move(*planned);
    auto statements = std::move(plan.statements);
    statements.push_back(insert_memory_journey_event(
        {new_uuid_v4(), scope.profile_id, scope.account_id, std::nullopt, "agent_memory_batch_committed", "agent",
         std::nullopt, json{{"operationCount", request.operations.size()}, {"sessionId", scope.session_id}}}));
    statements.push_back(WriteStatement{
        "UPDATE memory_v2_tool_requests SET status='completed', result_ids=?, lease_until=datetime('now'), "
        "updated_at=datetime('now') WHERE account_id=? AND profile_id=? AND idempotency_key=?",
        {json(plan.result_ids), scope.account_id, scope.profile_id, request.idempotency_key}});
    // Every statement must change a row: a plan made stale by a writer outside the lock cancels
    // the whole batch.
    std::vector<std::size_t> must_change(statements.size());
    for (std::size_t i = 0; i < must_change.size(); ++i)
        must_change[i] = i;
    auto committed = co_await memory_exec_transaction_checked(core, std::move(statements), std::move(must_change));
    if (!committed) {
        co_await mark_request_failed(core, scope, request.idempotency_key);
        co_return std::unexpected(std::move(committed).error());
    }
    co_return MemoryToolBatchResult{std::move(plan.result_ids), false};
}

} // namespace

nlohmann::ordered_json memory_tool_batch_result_json(MemoryToolBatchResult const& result)
{
    nlohmann::ordered_json out;
    out["ids"] = result.ids;
    out["replayed"] = result.replayed;
    return out;
}

boost::asio::awaitable<Result<MemoryToolScope>> resolve_memory_tool_session_scope(MemoryCore const& core,
                                                                                std::string session_id)
{
    std::vector<json> params{session_id};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::optional<MemoryToolScope>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::optional<MemoryToolScope>> {
            auto row = TRY(connection.query_row(
                "SELECT COALESCE(owner_user_id, '__local__') AS account_id, memory_profile_id, project_id, "
                "COALESCE(adapter_kind, 'desktop') AS surface FROM chat_sessions WHERE id = ?",
                params));
            if (!row)
                return std::optional<MemoryToolScope>();
            MemoryToolScope scope;
            scope.account_id = TRY(row->text("account_id"));
            scope.profile_id = TRY(row->text("memory_profile_id"));
            scope.project_id = TRY(row->optional_text("project_id"));
            scope.surface = normalize_memory_surface(TRY(row->text("surface")));
            return std::optional<MemoryToolScope>(std::move(scope));
        };
    auto read = co_await core.storage().read<std::optional<MemoryToolScope>>(std::move(query));
    auto found = CO_TRY(std::move(read));
    if (!found)
        co_return std::unexpected(AppError::security_violation("工具会话不存在或已失效"));
    found->session_id = std::move(session_id);
    co_return std::move(*found);
}

boost::asio::awaitable<Result<MemoryToolPlan>> plan_memory_tool_operations(MemoryCore const& core,
                                                                          MemoryToolScope const& scope,
                                                                          std::vector<MemoryToolOperation> const& operations)
{
    auto loaded = co_await load_memory_settings(core.storage(), scope.account_id, scope.profile_id);
    auto settings = CO_TRY(std::move(loaded));
    if (!settings.enabled)
        co_return std::unexpected(AppError::validation("记忆功能已关闭"));

    Planner planner{core, scope};
    std::vector<json> params{scope.account_id, scope.profile_id};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::pair<std::int64_t, std::int64_t>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection)
            -> Result<std::pair<std::int64_t, std::int64_t>> {
            auto rows = TRY(connection.query("SELECT kind, content FROM memory_v2_entries WHERE account_id=? AND "
                                             "profile_id=? AND status='active'",
                                             params));
            std::pair<std::int64_t, std::int64_t> sums{0, 0};
            for (auto const& row : rows) {
                auto chars = char_count(TRY(row.text("content")));
                (TRY(row.text("kind")) == "user" ? sums.first : sums.second) += chars;
            }
            return sums;
        };
    auto totals = co_await core.storage().read<std::pair<std::int64_t, std::int64_t>>(std::move(query));
    std::tie(planner.user_total, planner.memory_total) = CO_TRY(std::move(totals));

    for (auto const& operation : operations) {
        auto running = std::visit([&planner](auto const& op) { return planner.run(op); }, operation);
        auto ran = co_await std::move(running);
        CO_TRY(std::move(ran));
    }
    if (planner.user_total > settings.user_capacity_chars || planner.memory_total > settings.memory_capacity_chars)
        co_return std::unexpected(AppError::validation("记忆批处理超过容量，已整体取消"));
    co_return std::move(planner.plan);
}

boost::asio::awaitable<Result<MemoryToolBatchResult>> apply_memory_tool_batch(MemoryCore const& core,
                                                                             std::string chat_session_id,
                                                                             MemoryToolRequest request)
{
    auto const& key = request.idempotency_key;
    if (trim_unicode_whitespace(key).empty() || utf8_char_count(key) > 160 || request.operations.empty() ||
        request.operations.size() > 100)
        co_return std::unexpected(
            AppError::invalid_input("memory 批处理需要 1-100 项操作和有效 idempotencyKey"));
    auto resolved = co_await resolve_memory_tool_session_scope(core, std::move(chat_session_id));
    auto scope = CO_TRY(std::move(resolved));
    auto const operation_hash = memory_content_hash(canonical_operations_text(request.operations));
    bool const compacting = has_compact(request.operations);
    if (compacting) {
        auto guarded = co_await compaction_guard(core, scope);
        CO_TRY(std::move(guarded));
    }

    Result<MemoryToolBatchResult> outcome = std::unexpected(AppError::internal("unreached"));
    {
        auto locked = co_await core.write_lock().lock();
        auto guard = CO_TRY(std::move(locked));
        outcome = co_await run_locked(core, scope, request, operation_hash);
    }
    if (compacting) {
        auto recorded = co_await record_compaction(core, scope, outcome.has_value());
        CO_TRY(std::move(recorded));
    }
    co_return outcome;
}

} // namespace tarvex::memory
