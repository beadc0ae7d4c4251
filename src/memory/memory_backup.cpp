/*
 * Writes a profile's memories to a JSON backup and merges such a backup into a profile. Creation
 * gathers skills, settings, entries, journey and tombstones into a MemoryBackup, serializes it,
 * checks the size and only then touches the target file. Restoring runs the other way: the file is
 * read and parsed in full before the first write, then tombstones, entries, skills and settings
 * are stored in that order. Entries pass through a filter for repeated texts and then through
 * batches that drop refused items one by one. Blocking file and skill export work goes through
 * run_blocking, and both directions end with an audit record.
 */
#include "memory/memory_backup.hpp"

#include <set>
#include <utility>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "skills/procedural/skill_backup_export.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "memory/memory_scan.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory {

namespace {

using ordered_json = nlohmann::ordered_json;

// A member reader of the backup: its text goes into the backup's failure text.
template <class T, class Read>
TextResult<std::vector<T>> read_array_of(json const& value, json::json_pointer const& where,
                                         JsonDocument const& document, Read read)
{
    // A null or an object is refused here with a type text; an empty array is fine and gives an
    // empty vector.
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The pointer is extended by the index so that the item reader knows its place: with where
        // at /entries and i at 2 it gets /entries/2. The first item that fails ends the whole
        // array, and the items read before it are dropped.
        auto item = read(value[i], where / i, document);
        if (!item)
            return std::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

// Turns a parsed document into a MemoryBackup without judging the format version, which
// restore_memory_backup checks afterwards. A file of another version whose members do not fit is
// therefore reported as a serialization error, not as an unsupported version.
Result<MemoryBackup> read_backup(JsonDocument const& document)
{
    auto const& root = document.root;
    if (!root.is_object())
        return std::unexpected(AppError::serialization(invalid_type_text(root, "struct MemoryBackup")));
    JsonRecordReader reader(root, json::json_pointer(), document,
                            {.record = "MemoryBackup", .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    MemoryBackup backup;
    backup.format_version = reader.required<std::uint32_t>("formatVersion", exact_member<std::uint32_t>);
    backup.profile_id = reader.required<std::string>("profileId", exact_member<std::string>);
    backup.settings = reader.required<MemorySettings>("settings", read_memory_settings);
    backup.entries = reader.required<std::vector<MemoryEntry>>(
        "entries", [](json const& v, json::json_pointer const& w, JsonDocument const& d) {
            return read_array_of<MemoryEntry>(v, w, d, read_memory_entry);
        });
    backup.journey = reader.required<std::vector<MemoryJourneyEvent>>(
        "journey", [](json const& v, json::json_pointer const& w, JsonDocument const& d) {
            return read_array_of<MemoryJourneyEvent>(v, w, d, read_memory_journey_event);
        });
    // Unlike entries and journey, this member may be absent, in which case the list stays empty.
    backup.tombstones = reader.defaulted<std::vector<MemoryTombstone>>(
        "tombstones", [](json const& v, json::json_pointer const& w, JsonDocument const& d) {
            return read_array_of<MemoryTombstone>(v, w, d, read_memory_tombstone);
        });
    // Absent skills leave the default bundle in place. Once the member exists it is read as
    // required, so a malformed bundle fails the backup instead of passing as no skills.
    if (reader.find("skills"))
        backup.skills = reader.required<skills::SkillBackupBundle>("skills", skills::read_skill_backup_bundle);
    backup.created_at = reader.required<std::string>("createdAt", exact_member<std::string>);
    // The reader holds on to a failure while the calls above go on, so the members of backup mean
    // nothing until this check has passed.
    if (auto failure = reader.error())
        return std::unexpected(AppError::serialization(std::move(*failure)));
    return backup;
}

// The texts a parse failure is reported with: the parser's own, a position where it has one.
std::string parse_failure_text(JsonParseFailure const& failure)
{
    // Nesting that is too deep gets a fixed text without a position; other failures keep the
    // parser's message.
    if (failure.kind == JsonParseFailureKind::TooDeep)
        return "recursion limit exceeded";
    return failure.message;
}

// Returns the tombstones of one account and profile, oldest first. The ids are bound as given, so
// the caller has to apply the defaults for missing ids beforehand, as create_memory_backup does.
boost::asio::awaitable<Result<std::vector<MemoryTombstone>>> list_tombstones(MemoryCore const& core, std::string account,
                                                                            std::string profile)
{
    std::vector<json> params{std::move(account), std::move(profile)};
    std::function<Result<std::vector<MemoryTombstone>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::vector<MemoryTombstone>> {
            auto rows = TRY(connection.query("SELECT id, content_hash, revision, deleted_at FROM memory_v2_tombstones "
                                             "WHERE account_id = ? AND profile_id = ? ORDER BY deleted_at ASC",
                                             params));
            return read_memory_tombstones(rows);
        };
    co_return co_await core.storage().read<std::vector<MemoryTombstone>>(std::move(query));
}

// Collects the content hashes one query finds. The SQL must take the account as its first
// placeholder and the profile as its second, and must select a content_hash column. Rows with the
// same hash fall together in the set, which is enough because callers only ask whether a hash is
// present.
boost::asio::awaitable<Result<std::set<std::string>>> read_hashes(MemoryCore const& core, std::string sql,
                                                                  std::string account, std::string profile)
{
    std::vector<json> params{std::move(account), std::move(profile)};
    std::function<Result<std::set<std::string>>(storage::Connection&)> query =
        [sql = std::move(sql), params = std::move(params)](storage::Connection& connection)
        -> Result<std::set<std::string>> {
        auto rows = TRY(connection.query(sql, params));
        std::set<std::string> hashes;
        for (auto const& row : rows)
            hashes.insert(TRY(row.text("content_hash")));
        return hashes;
    };
    co_return co_await core.storage().read<std::set<std::string>>(std::move(query));
}

} // namespace

// The counterpart of read_backup: a member renamed on one side must be renamed on the other. The
// ordered JSON type keeps the members in the order they are assigned here.
std::string write_memory_backup(MemoryBackup const& backup)
{
    ordered_json document;
    document["formatVersion"] = backup.format_version;
    document["profileId"] = backup.profile_id;
    document["settings"] = memory_settings_json(backup.settings);
    // Assigned even when there is nothing to add. Without it an empty list would be missing or
    // null, and read_backup demands an array for entries and journey.
    document["entries"] = ordered_json::array();
    for (auto const& entry : backup.entries)
        document["entries"].push_back(memory_entry_json(entry));
    document["journey"] = ordered_json::array();
    for (auto const& event : backup.journey)
        document["journey"].push_back(memory_journey_event_json(event));
    document["tombstones"] = ordered_json::array();
    for (auto const& tombstone : backup.tombstones)
        document["tombstones"].push_back(memory_tombstone_json(tombstone));
    document["skills"] = skills::skill_backup_bundle_json(backup.skills);
    document["createdAt"] = backup.created_at;
    // Text is written as UTF-8; only what JSON must escape is escaped. Stored texts are valid
    // UTF-8, and a stray byte is replaced rather than failing the whole backup.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Failures of the parser and of the record reader both come back as serialization errors, so a
// caller need not tell broken JSON from a wrong shape.
Result<MemoryBackup> parse_memory_backup(std::string_view bytes)
{
    // The reader skips a UTF-8 byte-order mark by itself; the document never has one.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(AppError::serialization("expected value at line 1 column 1"));
    // The first of two equal keys counts: a document with "formatVersion": 1 followed by
    // "formatVersion": 2 is read as version 1.
    auto parsed = parse_json_document(bytes, {.repeated_keys = RepeatedKeys::KeepFirst});
    if (!parsed)
        return std::unexpected(AppError::serialization(parse_failure_text(parsed.error())));
    return read_backup(*parsed);
}

// Nothing is written until all parts have been read and the size is known, so a failure in one of
// the reads leaves the target path untouched. The limit comes from the caller.
boost::asio::awaitable<Result<void>> create_memory_backup(MemoryCore const& core, std::string account_id,
                                                         std::string profile_id, std::filesystem::path path,
                                                         std::size_t max_bytes)
{
    auto const account = account_id_or_local(account_id);
    auto const profile = profile_id_or_default(profile_id);
    MemoryBackup backup;
    backup.profile_id = profile;
    // Without a skill store the bundle stays the empty one of format version 1.
    auto opened = co_await open_profile_skill_store(core, account, profile);
    // A failure to open the store ends the backup, while an empty optional only means that there
    // are no skills to export.
    if (auto store = CO_TRY(std::move(opened))) {
        // The store is moved into the task because the export may run on another thread, and its
        // own error type is converted there to the AppError that the rest of this coroutine
        // returns.
        auto export_skills = [store = std::move(*store)]() -> Result<skills::SkillBackupBundle> {
            auto bundle = skills::export_skills_backup(store);
            if (!bundle)
                return std::unexpected(skill_store_failure(std::move(bundle).error()));
            return std::move(*bundle);
        };
        auto exported = co_await run_blocking(core.storage().runtime(), std::move(export_skills));
        backup.skills = CO_TRY(std::move(exported));
    }

    auto settings = co_await load_memory_settings(core.storage(), account, profile);
    backup.settings = CO_TRY(std::move(settings));
    MemoryEntryFilter filter;
    filter.account_id = account;
    filter.profile_id = profile;
    // Every entry and event: a backup that leaves some out would lose them at its restore.
    filter.rows = ListedRows::Every;
    auto entries = co_await list_memory_entries(core, std::move(filter));
    backup.entries = CO_TRY(std::move(entries));
    // Filled by position, with the profile before the account, the reverse of the argument order
    // used by the calls around it. Both are strings, so the compiler would not notice a swap.
    JourneyFilter journey_filter{profile, account, std::nullopt, ListedRows::Every};
    auto journey = co_await list_memory_journey(core.storage(), std::move(journey_filter));
    backup.journey = CO_TRY(std::move(journey));
    auto tombstones = co_await list_tombstones(core, account, profile);
    backup.tombstones = CO_TRY(std::move(tombstones));
    backup.created_at = sqlite_datetime_utc_now();

    auto bytes = write_memory_backup(backup);
    // A backup its own restore would refuse is no backup: say so instead of writing it.
    if (bytes.size() > max_bytes)
        co_return std::unexpected(AppError::invalid_input(std::string(memory_backup_too_large)));
    // Through a sibling and a rename: a failed write leaves an earlier backup at the path whole.
    // A backup holds the user's memories: a new one is the user's alone.
    auto write = [bytes = std::move(bytes), path = std::move(path)]() -> Result<void> {
        return write_file_atomically(path, bytes, private_file_mode);
    };
    auto written = co_await run_blocking(core.storage().runtime(), std::move(write));
    CO_TRY(std::move(written));
    json detail{{"profileId", profile}};
    // A skill folder the backup could not read is named, as a restore names what it refused.
    if (!backup.skills.skipped.empty())
        detail["skipped"] = skipped_items_json(backup.skills.skipped);
    // Recorded after the write has succeeded, so the log does not announce a backup that never
    // reached the disk.
    auto audited = co_await memory_write_audit_log(core, "memory.v2.backup_created", std::move(detail));
    CO_TRY(std::move(audited));
    co_return Result<void>{};
}

// Keeps the first item for each pair of kind and content hash, in the original order. For text A
// of one kind, text B, A again of the same kind and A of another kind, only the third is dropped.
std::vector<ImportedMemoryItem> without_repeated_texts(std::vector<ImportedMemoryItem> items)
{
    std::set<std::pair<MemoryKind, std::string>> seen;
    std::vector<ImportedMemoryItem> kept;
    kept.reserve(items.size());
    // The hash is taken in the condition, before the item is moved into the result. Moving first
    // would hash an emptied text.
    for (auto& item : items)
        if (seen.emplace(item.entry.kind, memory_content_hash(item.entry.content)).second)
            kept.push_back(std::move(item));
    return kept;
}

namespace {

constexpr std::string_view log_target = "tarvex::memory";

// These kinds only suggest that a text was refused, since an error of the same kind can have
// another cause. apply_memory_batches therefore scans the items itself before it leaves one out.
bool refused_by_content_scan(AppError const& error)
{
    return error.kind() == AppErrorKind::InvalidInput || error.kind() == AppErrorKind::SecurityViolation;
}

} // namespace

// Stores the items in chunks and gathers the stored entries and the skipped names over all chunks.
// A refused text costs only its own item, but another kind of failure ends the call with that
// error.
boost::asio::awaitable<Result<ImportedMemory>> apply_memory_batches(MemoryCore const& core,
                                                                    std::vector<ImportedMemoryItem> items)
{
    ImportedMemory imported;
    imported.entries.reserve(items.size());
    for (std::size_t start = 0; start < items.size(); start += max_memory_batch_items) {
        // With a limit of 50 and 120 items, the chunks cover 0 to 50, 50 to 100 and 100 to 120,
        // the end being exclusive. An empty input never enters the loop and gives an empty result.
        auto const end = std::min(items.size(), start + max_memory_batch_items);
        std::vector<ImportedMemoryItem> chunk(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                                              std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
        // Copies the entries out of the chunk, so the originals and their names are still there
        // for the scan if the batch is refused.
        auto const batch_of = [](std::vector<ImportedMemoryItem> const& kept) {
            std::vector<MemoryBatchItem> batch;
            batch.reserve(kept.size());
            for (auto const& item : kept)
                batch.emplace_back(item.entry);
            return batch;
        };
        auto applied = co_await apply_memory_batch(core, batch_of(chunk));
        // A refused text costs its own item: the scan names the items it refuses, and the batch
        // goes again without them. Only then is the text scanned twice.
        if (!applied && refused_by_content_scan(applied.error())) {
            std::vector<ImportedMemoryItem> kept;
            for (auto& item : chunk) {
                if (auto scanned = scan_memory_content(item.entry.content); !scanned) {
                    log::warn(log_target, "导入记忆条目已跳过", {{"item", item.name}, {"error", scanned.error().message()}});
                    // The log line above has to come first, because the name is moved out of the
                    // item here.
                    imported.skipped.push_back({std::move(item.name), scanned.error().message()});
                    continue;
                }
                kept.push_back(std::move(item));
            }
            // With every item refused there is nothing to send, so the error is replaced by an
            // empty success and the next chunk gets its turn.
            if (kept.empty()) {
                applied = std::vector<MemoryEntry>{};
            } else if (kept.size() < chunk.size()) {
                // Runs only if the scan removed something. If it found no text to refuse, the
                // batch would fail the same way again, so the first error stays in place and is
                // returned just below.
                auto again = co_await apply_memory_batch(core, batch_of(kept));
                applied = std::move(again);
            }
        }
        auto stored = CO_TRY(std::move(applied));
        imported.entries.insert(imported.entries.end(), std::make_move_iterator(stored.begin()),
                                std::make_move_iterator(stored.end()));
    }
    co_return imported;
}

// Merges a backup into the given account and profile rather than replacing what is there: entries
// whose text is already present or was deleted are passed over. The returned count covers newly
// stored entries and restored skills, not tombstones or settings.
boost::asio::awaitable<Result<std::uint64_t>> restore_memory_backup(MemoryCore const& core, std::filesystem::path path,
                                                                   std::optional<std::string> account_id,
                                                                   std::optional<std::string> profile_id)
{
    // A FIFO, a device or a folder at the path fails here instead of holding the read for ever.
    auto read = [path = std::move(path)]() { return read_regular_file(path, max_memory_backup_bytes); };
    auto bytes = co_await run_blocking(core.storage().runtime(), std::move(read));
    auto text = CO_TRY(std::move(bytes));
    auto backup = CO_TRY(parse_memory_backup(text));
    // Checked before the first write, so a backup of another version changes nothing.
    if (backup.format_version != memory_backup_format_version)
        co_return std::unexpected(AppError::validation("不支持的记忆备份版本"));

    auto const account = account_id_or_local(account_id);
    auto const profile = profile_id_or_default(profile_id);
    // The ids of the target replace those in the file, and the profileId of the backup is not
    // consulted, so a backup of one profile can be restored into another.
    MemorySettings settings = backup.settings;
    settings.account_id = account;
    settings.profile_id = profile;
    settings.updated_at.reset();

    if (!backup.tombstones.empty()) {
        // All tombstones go into one transaction. With OR IGNORE, SQLite passes over a row that
        // would break a uniqueness rule and keeps the existing one, where a plain INSERT would
        // fail the transaction.
        std::vector<WriteStatement> statements;
        statements.reserve(backup.tombstones.size());
        for (auto const& tombstone : backup.tombstones)
            statements.push_back({"INSERT OR IGNORE INTO memory_v2_tombstones (id, profile_id, account_id, "
                                  "content_hash, deleted_at, revision) VALUES (?, ?, ?, ?, ?, ?)",
                                  {tombstone.id, profile, account, tombstone.content_hash, tombstone.deleted_at,
                                   tombstone.revision}});
        auto written = co_await memory_exec_transaction(core, std::move(statements));
        CO_TRY(std::move(written));
    }
    // Must follow the insert above: the set then holds the profile's own tombstones together with
    // those just added, and a text deleted on either side is not brought back.
    auto tombstoned = co_await read_hashes(
        core, "SELECT content_hash FROM memory_v2_tombstones WHERE account_id = ? AND profile_id = ?", account, profile);
    auto const tombstoned_hashes = CO_TRY(std::move(tombstoned));
    // Any kind and any status counts as present.
    auto present = co_await read_hashes(
        core, "SELECT content_hash FROM memory_v2_entries WHERE account_id = ? AND profile_id = ?", account, profile);
    auto const present_hashes = CO_TRY(std::move(present));

    std::vector<ImportedMemoryItem> additions;
    for (std::size_t at = 0; at < backup.entries.size(); ++at) {
        auto& entry = backup.entries[at];
        // Computed from the text, before the text is moved into the new item below, and compared
        // with the content_hash values stored in the database.
        auto const hash = memory_content_hash(entry.content);
        if (tombstoned_hashes.contains(hash) || present_hashes.contains(hash))
            continue;
        NewMemoryEntry item;
        item.content = std::move(entry.content);
        item.kind = entry.kind;
        // Whatever status an entry had in the backup, it returns as pending and so shows up among
        // the candidates to be approved or rejected.
        item.status = MemoryStatus::Pending;
        item.confidence = entry.confidence;
        item.account_id = account;
        item.profile_id = profile;
        item.surface = std::move(entry.surface);
        item.project_id = std::move(entry.project_id);
        item.workspace_id = std::move(entry.workspace_id);
        item.provenance = "backup_restore";
        item.source_session_id = std::move(entry.source_session_id);
        item.source_message_id = std::move(entry.source_message_id);
        // The name points to the place in the file, counted from zero and including entries passed
        // over: the fourth entry is "entries/3" even if the first three were already present.
        additions.push_back({std::move(item), "entries/" + std::to_string(at)});
    }
    // The hash sets were read once before the loop and do not grow with it, so two equal entries
    // inside the backup both get this far and have to be thinned out here.
    auto applied = co_await apply_memory_batches(core, without_repeated_texts(std::move(additions)));
    auto restored_entries = CO_TRY(std::move(applied));
    std::uint64_t count = restored_entries.entries.size();
    auto skipped = std::move(restored_entries.skipped);
    // Without a skill store the backup's skills are not restored.
    auto opened = co_await open_profile_skill_store(core, account, profile);
    auto store = CO_TRY(std::move(opened));
    if (store) {
        auto restore_skills =
            skills::restore_skills_backup_task(core.storage().runtime(), std::move(*store), std::move(backup.skills));
        auto restored = co_await std::move(restore_skills);
        if (!restored)
            co_return std::unexpected(skill_store_failure(std::move(restored).error()));
        // Entries and skills share one number: 12 stored entries and 3 restored skills give 15.
        count += restored->count;
        skipped.insert(skipped.end(), restored->skipped.begin(), restored->skipped.end());
    }

    // Settings are saved only after entries and skills have gone through, so an earlier failure
    // leaves the profile's current settings in force.
    auto saved = co_await save_memory_settings(core, std::move(settings));
    CO_TRY(std::move(saved));
    json detail{{"count", count}, {"profileId", profile}};
    // The entries and skills records the restore left out are named beside the count: the
    // command's answer, a bare number, has no place for them.
    if (!skipped.empty())
        detail["skipped"] = skipped_items_json(skipped);
    auto audited = co_await memory_write_audit_log(core, "memory.v2.backup_restored", std::move(detail));
    CO_TRY(std::move(audited));
    co_return count;
}

} // namespace tarvex::memory
