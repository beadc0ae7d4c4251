/*
 * Changes stored memory entries: a single update, a single deletion, a mixed batch, and the
 * approval or rejection of pending candidates. Each operation takes the core's write lock before
 * it reads an entry, checks what it read, gathers SQL statements without running them, and commits
 * them together with journey events in one transaction. The revision number links the reading to
 * the writing: callers of an update send the revision they saw, and each change to a row raises it
 * by one. Except for the batch, an audit record follows the commit.
 */
#include "memory/memory_writes.hpp"

#include <map>
#include <set>
#include <tuple>

#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_scan.hpp"
#include "memory/memory_settings.hpp"
#include "memory/memory_tombstone.hpp"
#include "storage/write_command.hpp"

namespace tarvex::memory {

namespace {

AppError capacity_exceeded(MemoryKind kind)
{
    return AppError::validation(std::string(memory_kind_text(kind)) + " 记忆容量不足，请先合并或归档旧条目");
}

// Capacity is measured in UTF-8 characters, not bytes, so a Chinese character weighs as much as a
// Latin letter.
std::int64_t char_count(std::string_view text) { return static_cast<std::int64_t>(utf8_char_count(text)); }

// Fails when the kind's active entries, the entry itself left out, plus `content` exceed the
// profile's capacity; reaching it exactly passes. `extra` counts what this call already approved.
boost::asio::awaitable<Result<void>> check_capacity(MemoryCore const& core, MemoryEntry const& entry,
                                                    std::string_view content, std::int64_t extra)
{
    auto account = entry_account_or_local(entry);
    auto loaded = co_await load_memory_settings(core.storage(), account, entry.profile_id);
    auto settings = CO_TRY(std::move(loaded));
    // Passing the entry's own id leaves its stored text out of the sum, so rewriting an active
    // entry does not count it twice.
    auto counted = co_await active_content_chars(core, account, entry.profile_id, entry.kind, entry.id);
    auto used = CO_TRY(std::move(counted));
    // With a capacity of 1000, 900 characters in use and 60 in extra, content of 40 makes exactly
    // 1000 and passes; 41 fails.
    if (used + extra + char_count(content) > settings.capacity_of(entry.kind))
        co_return std::unexpected(capacity_exceeded(entry.kind));
    co_return Result<void>{};
}

} // namespace

// Fields missing from the update keep their stored values, so the statement can always write the
// full set of columns. The answer is the entry as read back after the commit.
boost::asio::awaitable<Result<MemoryEntry>> update_memory_entry(MemoryCore const& core, std::string account_id,
                                                               std::string profile_id, MemoryEntryUpdate update)
{
    // The guard lives until the coroutine ends, so the read, the checks and the commit form one
    // step for everyone who takes this lock. Reading the entry before locking would let the checks
    // run on outdated data.
    auto locked = co_await core.write_lock().lock();
    auto guard = CO_TRY(std::move(locked));

    auto read = co_await get_memory_entry(core, update.id);
    auto entry = CO_TRY(std::move(read));
    CO_TRY(check_memory_owner(entry, account_id, profile_id));
    // A missing revision is refused rather than taken to mean the latest one; otherwise a caller
    // could overwrite a change it has never seen.
    if (!update.expected_revision)
        co_return std::unexpected(AppError::validation("更新记忆必须携带 expectedRevision"));
    if (*update.expected_revision != entry.revision)
        co_return std::unexpected(AppError::validation("记忆已被其他窗口修改，请刷新后重试"));

    // Starting from the stored values lets a change of status alone write the text back together
    // with its earlier scan result, without scanning again.
    auto content = entry.content;
    auto scan_status = entry.scan_status;
    auto scan_reasons = entry.scan_reasons;
    // From here on the text returned by the scan counts, not the caller's: size, hash and stored
    // content are all taken from it.
    if (update.content) {
        auto scan = CO_TRY(scan_memory_content(*update.content));
        content = std::move(scan.content);
        scan_status = std::move(scan.scan_status);
        scan_reasons = std::move(scan.scan_reasons);
    }
    auto const status = update.status.value_or(entry.status);
    // Only an entry that ends up active uses capacity. This covers both editing an active entry
    // and bringing another one back to active; a rejected or deleted result is not measured.
    if (status == MemoryStatus::Active) {
        auto fits = co_await check_capacity(core, entry, content, 0);
        CO_TRY(std::move(fits));
    }

    std::vector<WriteStatement> statements;
    auto const hash = memory_content_hash(content);
    // Sending the same text again skips the search, so a change of confidence or status cannot
    // fail over a duplicate. The entry's own id is passed along to keep it from being found as its
    // own duplicate.
    if (update.content && hash != memory_content_hash(entry.content)) {
        auto found = co_await find_memory_duplicate(core, statements, entry_account_or_local(entry), entry.profile_id,
                                                    entry.kind, hash, entry.id);
        if (auto duplicate = CO_TRY(std::move(found)))
            co_return std::unexpected(AppError::validation("修改后的内容与已有记忆 " + *duplicate + " 重复"));
    }
    auto const confidence = clamp_confidence(update.confidence.value_or(entry.confidence));
    auto const status_text = std::string(memory_status_text(status));
    // The first approval time survives later updates through COALESCE, and leaving the deleted
    // state clears deleted_at. If the entry was read at revision 4, the row must still hold 4 and
    // then becomes 5; a second writer that also read 4 matches no row. The status text is bound
    // twice, once for the column and once for the CASE, so the order of the values matters.
    statements.push_back(WriteStatement{
        "UPDATE memory_v2_entries SET content=?, content_hash=?, status=?, confidence=?, scan_status=?, "
        "scan_reasons=?, revision=revision+1, "
        "approved_at=CASE WHEN ?='active' THEN COALESCE(approved_at, datetime('now')) ELSE approved_at END, "
        "deleted_at=CASE WHEN ? THEN datetime('now') ELSE NULL END, updated_at=datetime('now') "
        "WHERE id=? AND revision=?",
        {content, hash, status_text, confidence, scan_status, json(scan_reasons), status_text,
         status == MemoryStatus::Deleted, entry.id, entry.revision}});
    // The event shares the update's transaction, so the journey shows a change exactly when it was
    // committed.
    statements.push_back(insert_memory_journey_event(
        {new_uuid_v4(), entry.profile_id, entry.account_id, entry.id, "entry_updated", "user", std::nullopt,
         json{{"fromStatus", memory_status_text(entry.status)}, {"toStatus", status_text}}}));
    // The write lock keeps this program's writers apart, not another process on the same data:
    // an update that meets no row of the checked revision lost to such a writer and changes
    // nothing, as the revision check above would have answered.
    auto const checked_update = statements.size() - 2;
    // The index is counted back from the end because the list was already handed to the duplicate
    // search. Two statements give index 0, three give 1. Another statement added after the update
    // would shift this and make the check watch the wrong one.
    std::vector<std::size_t> must_change{checked_update};
    auto committed = co_await memory_exec_transaction_checked(core, std::move(statements), std::move(must_change));
    // Only the failure of this one checked statement is turned into the conflict message; other
    // errors from the transaction pass through unchanged on the next step.
    if (!committed && storage::is_unchanged_checked_statement(committed.error(), checked_update))
        co_return std::unexpected(AppError::validation("记忆已被其他窗口修改，请刷新后重试"));
    CO_TRY(std::move(committed));

    // The new revision and the timestamps are computed in SQL, so the copy in memory is outdated
    // and the entry has to be read again.
    auto reread = co_await get_memory_entry(core, entry.id);
    auto stored = CO_TRY(std::move(reread));
    // Built before the await: g++ 12 mishandles a braced list inside a co_await expression.
    json detail{{"entryId", stored.id},
                {"profileId", stored.profile_id},
                {"revision", stored.revision},
                {"contentHash", memory_content_hash(stored.content)}};
    // The audit record comes after the commit, so an error here reaches the caller while the
    // update is already stored.
    auto audited = co_await memory_write_audit_log(core, "memory.v2.entry_updated", std::move(detail));
    CO_TRY(std::move(audited));
    co_return stored;
}

// A plain deletion keeps the row and marks it, so an update to another status can bring it back; a
// permanent one removes the row and leaves a tombstone.
boost::asio::awaitable<Result<void>> delete_memory_entry(MemoryCore const& core, std::string account_id,
                                                        std::string profile_id, std::string id, bool permanent,
                                                        std::int64_t expected_revision)
{
    auto locked = co_await core.write_lock().lock();
    auto guard = CO_TRY(std::move(locked));

    auto read = co_await get_memory_entry(core, id);
    auto entry = CO_TRY(std::move(read));
    CO_TRY(check_memory_owner(entry, account_id, profile_id));
    // The revision is not optional here, so a deletion always has to match the entry as the caller
    // last saw it.
    if (expected_revision != entry.revision)
        co_return std::unexpected(AppError::validation("记忆已被其他窗口修改，请刷新后重试"));

    std::vector<WriteStatement> statements;
    if (permanent) {
        // The tombstone is built from the entry read above and shares the transaction with the
        // DELETE, so neither can take effect without the other.
        statements.push_back(upsert_memory_tombstone(entry));
        statements.push_back(WriteStatement{"DELETE FROM memory_v2_entries WHERE id=?", {entry.id}});
    } else {
        statements.push_back(WriteStatement{"UPDATE memory_v2_entries SET status='deleted', deleted_at=datetime('now'), "
                                            "revision=revision+1, updated_at=datetime('now') WHERE id=?",
                                            {entry.id}});
    }
    // The event is filled from the copy in memory, so it can name the entry even though the
    // statement before it may have removed the row.
    statements.push_back(insert_memory_journey_event({new_uuid_v4(), entry.profile_id, entry.account_id, entry.id,
                                                      permanent ? "entry_purged" : "entry_deleted", "user",
                                                      std::nullopt, json::object()}));
    auto committed = co_await memory_exec_transaction(core, std::move(statements));
    CO_TRY(std::move(committed));
    // The row is not read again; the logged revision is the one read plus one, so 4 is logged as
    // 5. After a permanent deletion no row carries that number.
    json detail{{"entryId", entry.id}, {"profileId", entry.profile_id}, {"revision", entry.revision + 1}};
    auto audited = co_await memory_write_audit_log(
        core, permanent ? "memory.v2.entry_purged" : "memory.v2.entry_deleted", std::move(detail));
    CO_TRY(std::move(audited));
    co_return Result<void>{};
}

// The loop only reads and collects statements, so an error in any item returns before a single row
// is written. It also means that each item sees the stored entries as they were before the batch.
boost::asio::awaitable<Result<std::vector<MemoryEntry>>> apply_memory_batch(MemoryCore const& core,
                                                                            std::vector<MemoryBatchItem> items)
{
    // An empty batch returns before the lock is taken and leaves no journey event.
    if (items.empty())
        co_return std::vector<MemoryEntry>{};
    if (items.size() > max_memory_batch_items)
        co_return std::unexpected(AppError::invalid_input("单次记忆批处理最多 100 项"));
    auto locked = co_await core.write_lock().lock();
    auto guard = CO_TRY(std::move(locked));

    // These two serve only the closing batch event and come from the first insert in the list, or
    // stay at the defaults when there is none. Each insert works out its own account and profile
    // below.
    std::string scope_profile(default_profile_id);
    std::string scope_account(local_account_id);
    for (auto const& item : items) {
        if (auto const* insert = std::get_if<NewMemoryEntry>(&item)) {
            scope_profile = profile_id_or_default(insert->profile_id);
            scope_account = account_id_or_local(insert->account_id);
            break;
        }
    }

    std::vector<WriteStatement> statements;
    // Every update names the revision it checked: an update that meets no such row (a second
    // update of the same entry in this batch) fails the whole batch instead of vanishing.
    std::vector<std::size_t> must_change;
    std::vector<std::string> result_ids;
    for (auto& item : items) {
        if (auto* insert = std::get_if<NewMemoryEntry>(&item)) {
            auto scan = CO_TRY(scan_memory_content(insert->content));
            auto account = account_id_or_local(insert->account_id);
            auto profile = profile_id_or_default(insert->profile_id);
            // An insert without a status waits as pending, the state that decide_memory_candidates
            // accepts.
            auto const status = insert->status.value_or(MemoryStatus::Pending);
            auto hash = memory_content_hash(scan.content);
            auto found = co_await find_memory_duplicate(core, statements, account, profile, insert->kind, hash,
                                                        std::nullopt);
            // A duplicate is not an error here, unlike in a single update: the id of the existing
            // entry takes the new one's place in the answer and no row is inserted.
            if (auto duplicate = CO_TRY(std::move(found))) {
                result_ids.push_back(std::move(*duplicate));
                continue;
            }
            auto id = new_uuid_v4();
            auto const status_text = std::string(memory_status_text(status));
            // The status is bound twice, as the column's value and last of all for the CASE that
            // stamps approved_at on entries inserted as active. Surface, confidence and provenance
            // fall back to "desktop", 80 and "manual".
            statements.push_back(WriteStatement{
                "INSERT INTO memory_v2_entries (id, account_id, profile_id, surface, project_id, workspace_id, kind, "
                "status, content, content_hash, confidence, provenance, source_session_id, source_message_id, "
                "scan_status, scan_reasons, approved_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "CASE WHEN ?='active' THEN datetime('now') ELSE NULL END)",
                {id, account, profile, insert->surface.value_or("desktop"), text_or_null(insert->project_id),
                 text_or_null(insert->workspace_id), std::string(memory_kind_text(insert->kind)), status_text,
                 scan.content, hash, clamp_confidence(insert->confidence.value_or(80)),
                 insert->provenance.value_or("manual"), text_or_null(insert->source_session_id),
                 text_or_null(insert->source_message_id), scan.scan_status, json(scan.scan_reasons), status_text}});
            // The id may be moved only now, since the statement above has taken its own copy.
            result_ids.push_back(std::move(id));
        } else if (auto* update = std::get_if<MemoryEntryUpdate>(&item)) {
            auto read = co_await get_memory_entry(core, update->id);
            auto entry = CO_TRY(std::move(read));
            if (!update->expected_revision)
                co_return std::unexpected(AppError::validation("批量更新记忆必须携带 expectedRevision"));
            if (*update->expected_revision != entry.revision)
                co_return std::unexpected(AppError::validation("记忆批处理存在版本冲突"));
            auto content = entry.content;
            auto scan_status = entry.scan_status;
            auto scan_reasons = entry.scan_reasons;
            if (update->content) {
                auto scan = CO_TRY(scan_memory_content(*update->content));
                content = std::move(scan.content);
                scan_status = std::move(scan.scan_status);
                scan_reasons = std::move(scan.scan_reasons);
            }
            auto const status = update->status.value_or(entry.status);
            auto hash = memory_content_hash(content);
            // The index must be taken before the push: with three statements collected, the update
            // becomes number 3 counting from zero. Swapping the two lines would point the check at
            // the statement after it.
            must_change.push_back(statements.size());
            statements.push_back(WriteStatement{
                "UPDATE memory_v2_entries SET content=?, content_hash=?, status=?, confidence=?, scan_status=?, "
                "scan_reasons=?, revision=revision+1, updated_at=datetime('now') WHERE id=? AND revision=?",
                {content, hash, std::string(memory_status_text(status)),
                 clamp_confidence(update->confidence.value_or(entry.confidence)), scan_status, json(scan_reasons),
                 entry.id, entry.revision}});
            result_ids.push_back(entry.id);
        } else {
            // This branch takes whatever is neither an insert nor an update. If the variant gained
            // a fourth alternative, std::get would throw here until that one had a branch of its
            // own.
            auto const& remove = std::get<MemoryBatchDelete>(item);
            auto read = co_await get_memory_entry(core, remove.id);
            auto entry = CO_TRY(std::move(read));
            // A purged entry's id is not added to the answer, as there is no row left to read
            // back; a marked one is returned in its deleted state.
            if (remove.permanent) {
                statements.push_back(upsert_memory_tombstone(entry));
                statements.push_back(WriteStatement{"DELETE FROM memory_v2_entries WHERE id=?", {remove.id}});
            } else {
                statements.push_back(WriteStatement{"UPDATE memory_v2_entries SET status='deleted', "
                                                    "deleted_at=datetime('now'), updated_at=datetime('now'), "
                                                    "revision=revision+1 WHERE id=?",
                                                    {remove.id}});
                result_ids.push_back(remove.id);
            }
        }
    }
    // Taken before the event is appended, and counting statements rather than items: a permanent
    // deletion contributes two, the tombstone and the DELETE, while a plain one contributes one.
    auto const operations = statements.size();
    statements.push_back(insert_memory_journey_event({new_uuid_v4(), scope_profile, scope_account, std::nullopt,
                                                      "batch_committed", "user", std::nullopt,
                                                      json{{"operations", operations}}}));
    auto committed = co_await memory_exec_transaction_checked(core, std::move(statements), std::move(must_change));
    CO_TRY(std::move(committed));

    std::vector<MemoryEntry> entries;
    // The answer keeps the order of the items, but it can be shorter than the batch, so callers
    // cannot match the two by position.
    for (auto& id : result_ids) {
        // An entry that cannot be read back is only missing from the answer.
        auto read = co_await get_memory_entry(core, std::move(id));
        if (read)
            entries.push_back(std::move(*read));
    }
    co_return entries;
}

// Decides all the candidates or none: one id that is unknown, belongs to someone else or is not
// pending ends the call before anything is written.
boost::asio::awaitable<Result<std::vector<MemoryEntry>>>
decide_memory_candidates(MemoryCore const& core, std::string account_id, std::string profile_id,
                         std::vector<std::string> ids, CandidateDecision decision, std::optional<std::string> reason)
{
    // The limit applies to the ids as sent, repeats included.
    if (ids.empty() || ids.size() > 100)
        co_return std::unexpected(AppError::invalid_input("候选数量必须在 1 到 100 之间"));
    auto locked = co_await core.write_lock().lock();
    auto guard = CO_TRY(std::move(locked));

    bool const approve = decision == CandidateDecision::Approve;
    // A repeated id is decided once: one status change, one event, one counter raise.
    std::vector<MemoryEntry> kept;
    std::set<std::string> seen;
    for (auto const& id : ids) {
        // Nothing has been written yet, so a repeated id still reads as pending and passes the
        // same checks again.
        auto read = co_await get_memory_entry(core, id);
        auto entry = CO_TRY(std::move(read));
        CO_TRY(check_memory_owner(entry, account_id, profile_id));
        if (entry.status != MemoryStatus::Pending)
            co_return std::unexpected(AppError::validation("记忆 " + id + " 不是待审批状态"));
        // The insertion reports false for an id already seen: from a, a, b only a and b are kept.
        if (seen.insert(entry.id).second)
            kept.push_back(std::move(entry));
    }
    // Rejecting adds nothing to the active text, so only an approval is measured.
    if (approve) {
        // Candidates approved earlier in this call count against the later ones.
        std::map<std::tuple<std::string, std::string, MemoryKind>, std::int64_t> approved_chars;
        for (auto const& entry : kept) {
            // A new key starts at zero, and each kind has its own sum, so user entries do not use
            // up the room for memory entries. With a capacity of 100 and 50 in use, candidates of
            // 30 and 25 characters give 80, which passes, and then 50 + 30 + 25 = 105, which fails
            // the whole call. The reference stays valid across the await because std::map does not
            // move its elements.
            auto& extra = approved_chars[{entry_account_or_local(entry), entry.profile_id, entry.kind}];
            auto fits = co_await check_capacity(core, entry, entry.content, extra);
            CO_TRY(std::move(fits));
            extra += char_count(entry.content);
        }
    }

    auto const status_text = approve ? "active" : "rejected";
    // A column name cannot be bound as a parameter, so it is joined into the SQL text below; it is
    // one of these two literals and never comes from the caller.
    auto const counter = approve ? "approved_count" : "rejected_count";
    std::vector<WriteStatement> statements;
    for (auto const& entry : kept) {
        // Approval stamps the current time, while a rejection leaves approved_at as it was. The
        // condition on pending leaves a row alone that has meanwhile got another status.
        statements.push_back(WriteStatement{
            "UPDATE memory_v2_entries SET status=?, revision=revision+1, "
            "approved_at=CASE WHEN ?='active' THEN datetime('now') ELSE approved_at END, updated_at=datetime('now') "
            "WHERE id=? AND status='pending'",
            {status_text, status_text, entry.id}});
        // The reason is kept only in the event, not in the entry's row.
        statements.push_back(insert_memory_journey_event({new_uuid_v4(), entry.profile_id, entry.account_id, entry.id,
                                                          approve ? "candidate_approved" : "candidate_rejected",
                                                          "user", reason, json::object()}));
        // The count goes to the newest review run of the session the candidate came from, and two
        // candidates from one session raise it by two. If the session has no run, the subquery
        // yields NULL, which equals no id, so the statement changes nothing and the decision still
        // goes through.
        if (entry.source_session_id)
            statements.push_back(WriteStatement{
                std::string("UPDATE memory_v2_review_runs SET ") + counter + "=" + counter +
                    "+1 WHERE id = (SELECT id FROM memory_v2_review_runs WHERE account_id=? AND profile_id=? AND "
                    "session_id=? ORDER BY created_at DESC LIMIT 1)",
                {entry_account_or_local(entry), entry.profile_id, *entry.source_session_id}});
    }
    auto committed = co_await memory_exec_transaction(core, std::move(statements));
    CO_TRY(std::move(committed));

    std::vector<MemoryEntry> entries;
    // This walks the ids as sent, not the kept entries, so the answer has one entry per requested
    // id in the same order: a, a, b returns three. Unlike in the batch, a failed read here ends
    // the call with an error, although the decisions are already committed.
    for (auto const& id : ids) {
        auto read = co_await get_memory_entry(core, id);
        entries.push_back(CO_TRY(std::move(read)));
    }
    // The logged count also includes repeats, so a, a, b is logged as 3 while two entries changed.
    json detail{{"count", ids.size()}, {"profileId", profile_id_or_default(profile_id)}};
    auto audited = co_await memory_write_audit_log(
        core, approve ? "memory.v2.candidates_approved" : "memory.v2.candidates_rejected",
        std::move(detail));
    CO_TRY(std::move(audited));
    co_return entries;
}

} // namespace tarvex::memory
