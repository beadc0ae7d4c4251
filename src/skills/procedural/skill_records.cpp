/*
 * Turns skill candidates, audit events and tombstones into JSON files under a review folder and
 * back again, and builds the text diffs that candidates carry. Writing goes from a record through
 * its `*_json` function and `store_file_text` to `atomic_replace_skill_file`; reading goes from
 * bytes through `parse_record_file` to a `JsonStructReader` that fills the record. Folder listings
 * share `visit_json_files`, with the caller or the record kind deciding whether a bad file ends
 * the listing or is skipped with a warning. Audit events are derived from candidates, and the
 * back-fill can recreate missing ones from a candidate's status. Nothing is cached between calls:
 * the files hold all the state.
 */
#include "skills/procedural/skill_records.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "core/ordered_json.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_leases.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Pointer = json::json_pointer;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";

// Reads an enumeration written as one of its names. The member readers below give the texts that
// the records quote whole.
template <class E, std::size_t N>
TextResult<E> read_variant(json const& value, std::array<E, N> const& values,
                           std::string_view (*text)(E))
{
    // The type is tested first because `get_ref` on a value that holds no string throws, while
    // callers here expect a failure as a result.
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    auto const& name = value.get_ref<std::string const&>();
    // Names are compared through the same `text` function the writer uses, so the two directions
    // cannot drift apart. The match is exact: "Pending" is not "pending".
    for (auto const candidate : values)
        if (text(candidate) == name)
            return candidate;
    // The names are listed in array order. A status of "done" gives: unknown variant `done`,
    // expected one of `pending`, `approved`, `rejected`, `reverted`.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i)
        expected += (i == 0 ? "`" : ", `") + std::string(text(values[i])) + "`";
    return std::unexpected("unknown variant `" + name + "`, expected one of " + expected);
}

// These three arrays are what the readers accept. An enumerator that has a text but is left out
// here could be written to a file and then refused when that file is read. Their order is also the
// order of names in the failure text.
constexpr std::array all_operations{SkillCandidateOperation::Create,    SkillCandidateOperation::Patch,
                                    SkillCandidateOperation::Edit,      SkillCandidateOperation::Delete,
                                    SkillCandidateOperation::WriteFile, SkillCandidateOperation::RemoveFile};
constexpr std::array all_statuses{SkillCandidateStatus::Pending, SkillCandidateStatus::Approved,
                                  SkillCandidateStatus::Rejected, SkillCandidateStatus::Reverted};
constexpr std::array all_origins{SkillOrigin::Official, SkillOrigin::UserCreated, SkillOrigin::AgentCreated,
                                 SkillOrigin::ExternalInstalled};

// A plain function over the status table, so that `member` can take its address as a template
// argument; `read_origin` has the same role.
TextResult<SkillCandidateStatus> read_status(json const& value)
{
    return read_variant(value, all_statuses, skill_candidate_status_text);
}
TextResult<SkillOrigin> read_origin(json const& value)
{
    return read_variant(value, all_origins, skill_origin_text);
}

// Member readers in the form JsonRecordReader calls them, from readers of a bare value.
template <class T, TextResult<T> (*Read)(json const&)>
TextResult<T> member(json const& value, Pointer const&, JsonDocument const&)
{
    // An enumeration or a file tree is judged from its value alone, so the position and the
    // document are dropped here.
    return Read(value);
}

// Reads an array item by item and stops at the first item that fails, returning that item's
// failure and none of the items before it. An empty array gives an empty list, not a failure.
template <class T, class Read>
TextResult<std::vector<T>> read_list(json const& value, Pointer const& where,
                                     JsonDocument const& document, Read read)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<T> items;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each item gets its own position: the third entry of "changes" in a root record is read
        // at "/changes/2".
        auto item = read(value[i], where / i, document);
        if (!item)
            return std::unexpected(std::move(item).error());
        items.push_back(std::move(*item));
    }
    return items;
}

// Each record below is read from a map or from the array of its fields in declared order.
TextResult<SkillFileChange> read_change(json const& value, Pointer const& where,
                                        JsonDocument const& document)
{
    // The 4 is the number of fields read below and has to change with them. The reads stand in
    // declared order, the order in which the array form lists its values.
    JsonStructReader reader(value, where, document, 4, {.map = {.record = "SkillFileChange"}});
    SkillFileChange change;
    change.path = reader.required<std::string>("path", exact_member<std::string>);
    // An absent `before` means the file did not exist in the old tree, and an absent `after` that
    // it is gone from the new one. That differs from an empty text, which is an existing file
    // without content.
    change.before = reader.optional<std::string>("before", exact_member<std::string>);
    change.after = reader.optional<std::string>("after", exact_member<std::string>);
    change.diff = reader.required<std::string>("diff", exact_member<std::string>);
    // The reads above are not checked one by one: `finish` settles whether the caller gets the
    // record or a failure.
    return reader.finish(std::move(change));
}

TextResult<SkillCandidateSource> read_source(json const& value, Pointer const& where,
                                             JsonDocument const& document)
{
    // Four fields again, in the order `skill_candidate_json` writes them. The two ids may be
    // absent; actor and reason are required.
    JsonStructReader reader(value, where, document, 4, {.map = {.record = "SkillCandidateSource"}});
    SkillCandidateSource source;
    source.actor = reader.required<std::string>("actor", exact_member<std::string>);
    source.session_id = reader.optional<std::string>("sessionId", exact_member<std::string>);
    source.message_id = reader.optional<std::string>("messageId", exact_member<std::string>);
    source.reason = reader.required<std::string>("reason", exact_member<std::string>);
    return reader.finish(std::move(source));
}

TextResult<SkillValidationEvidence> read_evidence(json const& value, Pointer const& where,
                                                  JsonDocument const& document)
{
    // Three fields, all required, so an evidence entry without a detail has to carry an empty text
    // rather than leave the member out.
    JsonStructReader reader(value, where, document, 3, {.map = {.record = "SkillValidationEvidence"}});
    SkillValidationEvidence evidence;
    evidence.check = reader.required<std::string>("check", exact_member<std::string>);
    evidence.passed = reader.required<bool>("passed", exact_member<bool>);
    evidence.detail = reader.required<std::string>("detail", exact_member<std::string>);
    return reader.finish(std::move(evidence));
}

// Operations go through their own reader, not straight to `read_variant`, because they may also be
// written as a map with a single key.
TextResult<SkillCandidateOperation> read_operation(json const& value)
{
    return deserialize_skill_candidate_operation(value);
}

// One document in a file: white space around one value, no byte-order mark. The parser's text is
// quoted whole in the store's failure.
TextResult<JsonDocument> parse_record_file(std::string_view bytes)
{
    // The mark is refused before the parser gets the bytes, so the outcome does not depend on how
    // the parser treats it. The text is worded like a parser's own message because callers place
    // it after the file's name in the same way.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected value at line 1 column 1"));
    auto parsed = parse_json_document(bytes);
    if (!parsed)
        return std::unexpected(std::move(parsed).error().message);
    return std::move(*parsed);
}

// The pretty form of every store file: two-space indent, no line break after the last brace.
std::string store_file_text(ordered_json const& record)
{
    return record.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

bool has_json_extension(fs::path const& name)
{
    // The last dot decides, and a leading dot starts no extension: "a.json" passes, while
    // "a.json.tmp", ".json" and "a.JSON" do not.
    auto const text = name.filename().string();
    auto const dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    return std::string_view(text).substr(dot + 1) == "json";
}

// Visits the ".json" files of a folder in listing order; a folder that cannot be opened has none.
// A failure `visit` returns ends the listing, and so does one of the listing itself.
Result<void> visit_json_files(fs::path const& folder, std::string_view entry_failure,
                              std::function<Result<void>(fs::path const&)> const& visit)
{
    // The overloads taking an error code are used throughout, so that a folder problem arrives
    // here as a value and not as an exception.
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A store that has not yet written any record of this kind has no such folder, and its listing
    // is empty rather than failed.
    if (error)
        return {};
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        // The name alone is tested, not the kind of entry, so whatever carries the ending goes to
        // `visit`, which has to cope with a read that fails.
        if (!has_json_extension(entries->path()))
            continue;
        if (auto visited = visit(entries->path()); !visited)
            return visited;
    }
    // When `increment` fails, the iterator becomes equal to the end value, so the loop can stop
    // just as it does after the last entry. This test is what tells a broken listing from a
    // complete one.
    if (error)
        return std::unexpected(skill_file_failure(entry_failure, error));
    return {};
}

// The same, one file's bytes held at a time. Each read failure goes through `unreadable`: an
// error ends the listing, none skips the file.
Result<void> visit_record_files(fs::path const& folder, std::string_view entry_failure,
                                std::function<std::optional<std::string>(fs::path const&, std::string)> const& unreadable,
                                std::function<Result<void>(fs::path const&, std::string)> const& visit)
{
    // Wraps `visit` so that it receives a path together with that file's bytes; the listing rules
    // stay those of `visit_json_files`.
    return visit_json_files(folder, entry_failure, [&](fs::path const& file) -> Result<void> {
        auto bytes = read_file_bytes(file);
        if (!bytes) {
            // `unreadable` supplies the wording, and the error number of the failed read supplies
            // the kind of the error. Returning an empty success for a skipped file is what lets
            // the listing go on.
            if (auto failed = unreadable(file, bytes.error().message()))
                return std::unexpected(AppError::io(io_error_kind_from_errno(bytes.error().value()), std::move(*failed)));
            return {};
        }
        // The bytes are handed over by move, so the visitor owns them and no second copy of the
        // file stays here.
        return visit(file, std::move(*bytes));
    });
}

std::string file_fault(fs::path const& file, std::string const& reason)
{
    // Names the file without its folder, as in "name.json: reason". The lossy conversion keeps a
    // name that is not valid UTF-8 from spoiling the message.
    return utf8_lossy(file.filename().string()) + ": " + reason;
}

} // namespace

// Reads a map from path to file text. One value that is not a string fails the whole tree, since a
// tree with a file silently missing would look like a deletion when compared with another.
TextResult<SkillFileTree> read_skill_file_tree(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "a map"));
    SkillFileTree files;
    for (auto const& [path, text] : value.items()) {
        if (!text.is_string())
            return std::unexpected(invalid_type_text(text, "a string"));
        // `emplace` would keep the first of two equal paths, but the keys of a parsed object are
        // already unique, so each one is inserted.
        files.emplace(path, text.get<std::string>());
    }
    return files;
}

// ---- operations and changes ----

std::string_view skill_candidate_operation_text(SkillCandidateOperation operation)
{
    // These texts are the stored form and also what `read_variant` matches against, so renaming
    // one makes existing records unreadable. The switch has no default, which lets compilers warn
    // about an enumerator left out; the return after it is reached only by a value outside the
    // enumeration.
    switch (operation) {
    case SkillCandidateOperation::Create:
        return "create";
    case SkillCandidateOperation::Patch:
        return "patch";
    case SkillCandidateOperation::Edit:
        return "edit";
    case SkillCandidateOperation::Delete:
        return "delete";
    case SkillCandidateOperation::WriteFile:
        return "write_file";
    case SkillCandidateOperation::RemoveFile:
        return "remove_file";
    }
    return "create";
}

// Accepts two spellings of the same operation: the string "patch" and the map {"patch": null}.
// `skill_candidate_json` and `skill_audit_event_json` write the string.
TextResult<SkillCandidateOperation> deserialize_skill_candidate_operation(json const& value)
{
    if (value.is_object()) {
        // An empty map names no operation and a map of two keys names more than one, so neither
        // can be resolved to a value.
        if (value.size() != 1)
            return std::unexpected(std::string("invalid type: map, expected a single-key map naming the variant"));
        // The member through an iterator that outlives its use, not a proxy of a temporary.
        auto const only = value.begin();
        // An operation carries no data, so null is the one value its key may have: {"patch": 1}
        // fails here, before the key is looked at.
        if (!only.value().is_null())
            return std::unexpected(invalid_type_text(only.value(), "unit variant"));
        // The key is wrapped as a JSON string so that both spellings share one lookup and one
        // failure text for unknown names.
        return read_variant(json(only.key()), all_operations, skill_candidate_operation_text);
    }
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "variant identifier"));
    return read_variant(value, all_operations, skill_candidate_operation_text);
}

namespace {

// Splits a text into lines without their endings. The views point into `text`, which must stay
// alive and unchanged while they are used. "a\r\nb" gives "a" and "b"; "a\n" gives one line, not a
// second empty one; "\n" gives one empty line. An absent text and an empty one both give none.
std::vector<std::string_view> diff_lines(std::optional<std::string> const& text)
{
    std::vector<std::string_view> lines;
    if (!text)
        return lines;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        // A carriage return is dropped only as part of a line ending. On a last line without a
        // line feed it is content and stays.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return lines;
}

} // namespace

std::optional<SkillFileChange> build_skill_file_change(std::string const& path, SkillFileTree const& old_tree,
                                                       SkillFileTree const& new_tree)
{
    // Looks the path up in one tree and copies its text. None stands for a missing file, which has
    // to stay distinct from a file with empty text.
    auto const take = [&](SkillFileTree const& tree) -> std::optional<std::string> {
        auto const found = tree.find(path);
        return found == tree.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    auto before = take(old_tree);
    auto after = take(new_tree);
    // Comparing the optionals covers both cases without a change: the path is in neither tree, or
    // its text is the same in both. None against an empty text counts as a change, so creating an
    // empty file is recorded.
    if (before == after)
        return std::nullopt;
    auto const old_lines = diff_lines(before);
    auto const new_lines = diff_lines(after);
    // A missing side is written as /dev/null, the usual sign in unified diffs for a created or
    // deleted file.
    std::string diff = "--- " + (before ? "a/" + path : std::string("/dev/null")) + "\n";
    diff += "+++ " + (after ? "b/" + path : std::string("/dev/null")) + "\n";
    // The diff is one hunk that removes the whole old text and adds the whole new one; lines in
    // common are not matched up. Going from "a\nb\n" to "a\nc\n" gives "@@ -1,2 +1,2 @@", then -a,
    // -b, +a, +c. A new empty file gives "@@ -1,0 +1,0 @@" and no lines. If only the line endings
    // differ, the removed and added lines look alike.
    diff += "@@ -1," + std::to_string(old_lines.size()) + " +1," + std::to_string(new_lines.size()) + " @@\n";
    for (auto const line : old_lines)
        diff.append("-").append(line).append("\n");
    for (auto const line : new_lines)
        diff.append("+").append(line).append("\n");
    // `before` and `after` are moved last, because `old_lines` and `new_lines` are views into them
    // and the diff had to be complete first.
    return SkillFileChange{path, std::move(before), std::move(after), std::move(diff)};
}

// Takes the union of both trees' paths, so created, deleted and edited files are all found. The
// set gives each path once and in sorted order, which makes the result the same for the same
// trees. With old {a, b} and new {b, c}, and b unchanged, the changes are a (deleted) and c
// (created).
std::vector<SkillFileChange> compute_skill_file_changes(SkillFileTree const& old_tree, SkillFileTree const& new_tree)
{
    std::set<std::string> paths;
    for (auto const& entry : old_tree)
        paths.insert(entry.first);
    for (auto const& entry : new_tree)
        paths.insert(entry.first);
    std::vector<SkillFileChange> changes;
    for (auto const& path : paths)
        if (auto change = build_skill_file_change(path, old_tree, new_tree))
            changes.push_back(std::move(*change));
    return changes;
}

std::string join_skill_diffs(std::vector<SkillFileChange> const& changes)
{
    std::string joined;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Each diff built above already ends with a line feed, so this one shows as a blank line
        // between two files. No changes give an empty text.
        if (i > 0)
            joined += '\n';
        joined += changes[i].diff;
    }
    return joined;
}

// ---- candidates ----

std::string_view skill_candidate_status_text(SkillCandidateStatus status)
{
    // The texts are used by the record writers, by `read_status` and by `CandidateHeadReader`, so
    // a new status needs a case here and an entry in `all_statuses`.
    switch (status) {
    case SkillCandidateStatus::Pending:
        return "pending";
    case SkillCandidateStatus::Approved:
        return "approved";
    case SkillCandidateStatus::Rejected:
        return "rejected";
    case SkillCandidateStatus::Reverted:
        return "reverted";
    }
    return "pending";
}

// `ordered_json` keeps members in the order they are added, and that order matters: `id` and
// `status` must come before the changes and rollback files, or `CandidateHeadReader` may not find
// them in the head of a file. The back-fill would still work, but by reading every candidate
// whole.
ordered_json skill_candidate_json(SkillCandidate const& candidate)
{
    ordered_json record;
    record["id"] = candidate.id;
    record["idempotencyKey"] = candidate.idempotency_key;
    record["status"] = skill_candidate_status_text(candidate.status);
    record["operation"] = skill_candidate_operation_text(candidate.operation);
    record["skillFolder"] = candidate.skill_folder;
    record["skillName"] = candidate.skill_name;
    record["origin"] = skill_origin_text(candidate.origin);
    record["baseRevision"] = text_or_null(candidate.base_revision);
    record["proposedRevision"] = text_or_null(candidate.proposed_revision);
    // The reference points into `record`, whose members lie in a vector. Adding another member may
    // move them, so the array is filled completely before the next `record[...]`. The evidence and
    // rollback files below follow the same rule.
    auto& changes = record["changes"] = ordered_json::array();
    for (auto const& change : candidate.changes) {
        ordered_json item;
        item["path"] = change.path;
        item["before"] = text_or_null(change.before);
        item["after"] = text_or_null(change.after);
        item["diff"] = change.diff;
        changes.push_back(std::move(item));
    }
    record["diff"] = candidate.diff;
    ordered_json source;
    source["actor"] = candidate.source.actor;
    source["sessionId"] = text_or_null(candidate.source.session_id);
    source["messageId"] = text_or_null(candidate.source.message_id);
    source["reason"] = candidate.source.reason;
    record["source"] = std::move(source);
    auto& evidence = record["validationEvidence"] = ordered_json::array();
    for (auto const& item : candidate.validation_evidence) {
        ordered_json entry;
        entry["check"] = item.check;
        entry["passed"] = item.passed;
        entry["detail"] = item.detail;
        evidence.push_back(std::move(entry));
    }
    record["rollbackPoint"] = candidate.rollback_point;
    auto& files = record["rollbackFiles"] = ordered_json::object();
    for (auto const& [path, text] : candidate.rollback_files) // a map: each path once
        append_new_member(files, path, text);
    record["createdAtMs"] = candidate.created_at_ms;
    // An undecided candidate is written with an explicit null, so the member is present in every
    // record. Both branches are spelled as `ordered_json` to give the conditional one type.
    record["decidedAtMs"] = candidate.decided_at_ms ? ordered_json(*candidate.decided_at_ms) : ordered_json(nullptr);
    return record;
}

TextResult<SkillCandidate> read_skill_candidate_record(json const& value, Pointer const& where,
                                                       JsonDocument const& document)
{
    // Seventeen fields, matching the reads below and the members `skill_candidate_json` writes. A
    // field added to the record needs a change in all three places.
    JsonStructReader reader(value, where, document, 17, {.map = {.record = "SkillCandidate"}});
    SkillCandidate c;
    c.id = reader.required<std::string>("id", exact_member<std::string>);
    c.idempotency_key = reader.required<std::string>("idempotencyKey", exact_member<std::string>);
    c.status = reader.required<SkillCandidateStatus>("status", member<SkillCandidateStatus, read_status>);
    c.operation =
        reader.required<SkillCandidateOperation>("operation", member<SkillCandidateOperation, read_operation>);
    c.skill_folder = reader.required<std::string>("skillFolder", exact_member<std::string>);
    c.skill_name = reader.required<std::string>("skillName", exact_member<std::string>);
    c.origin = reader.required<SkillOrigin>("origin", member<SkillOrigin, read_origin>);
    c.base_revision = reader.optional<std::string>("baseRevision", exact_member<std::string>);
    c.proposed_revision = reader.optional<std::string>("proposedRevision", exact_member<std::string>);
    // `read_list` takes the item reader as a fourth argument, which the reader's call form has no
    // room for; the lambda supplies it.
    c.changes = reader.required<std::vector<SkillFileChange>>(
        "changes", [](json const& v, Pointer const& p, JsonDocument const& d) {
            return read_list<SkillFileChange>(v, p, d, read_change);
        });
    c.diff = reader.required<std::string>("diff", exact_member<std::string>);
    c.source = reader.required<SkillCandidateSource>("source", read_source);
    c.validation_evidence = reader.required<std::vector<SkillValidationEvidence>>(
        "validationEvidence", [](json const& v, Pointer const& p, JsonDocument const& d) {
            return read_list<SkillValidationEvidence>(v, p, d, read_evidence);
        });
    c.rollback_point = reader.required<std::string>("rollbackPoint", exact_member<std::string>);
    c.rollback_files = reader.required<SkillFileTree>("rollbackFiles", member<SkillFileTree, read_skill_file_tree>);
    c.created_at_ms = reader.required<std::int64_t>("createdAtMs", exact_member<std::int64_t>);
    c.decided_at_ms = reader.optional<std::int64_t>("decidedAtMs", exact_member<std::int64_t>);
    return reader.finish(std::move(c));
}

namespace {

// The empty pointer marks the record as the root of its document. The document is a local that
// lives until the record has been read from it.
TextResult<SkillCandidate> decode_candidate(std::string_view bytes)
{
    auto document = parse_record_file(bytes);
    if (!document)
        return std::unexpected(std::move(document).error());
    return read_skill_candidate_record(document->root, Pointer(), *document);
}

} // namespace

// One file per candidate, named after its id, so writing a candidate again replaces its earlier
// state instead of adding a second file.
fs::path skill_candidate_path(fs::path const& review_dir, std::string_view candidate_id)
{
    return review_dir / "candidates" / (std::string(candidate_id) + ".json");
}

// Tells three failures apart for the caller: an id of the wrong form is invalid input and touches
// no file, a failed read is a file failure, and bytes that do not decode are a serialization
// error. Unlike the listings, it has no way to skip a bad file.
Result<SkillCandidate> load_skill_candidate(fs::path const& review_dir, std::string_view candidate_id)
{
    // The id names a file: only a UUID text made of letters, digits and hyphens may.
    if (!is_valid_skill_lease_id(candidate_id) || !parse_uuid_text(candidate_id))
        return std::unexpected(AppError::invalid_input("Skill candidate ID 无效。"));
    auto bytes = read_file_bytes(skill_candidate_path(review_dir, candidate_id));
    if (!bytes)
        return std::unexpected(skill_file_failure("读取 Skill 候选失败", bytes.error()));
    auto candidate = decode_candidate(*bytes);
    if (!candidate)
        return std::unexpected(AppError::serialization("解析 Skill 候选失败: " + candidate.error()));
    return std::move(*candidate);
}

namespace {

// What a listing does with a candidate file it cannot read or decode: the failure, or none after a
// WARN naming the file.
std::optional<std::string> unreadable_candidate(UnreadableRecord unreadable, fs::path const& file, std::string failure)
{
    // Only the text is returned, because the kind of error depends on the step that failed:
    // `visit_record_files` makes an I/O error of it, while a failed decode becomes a serialization
    // error.
    if (unreadable == UnreadableRecord::Fail)
        return failure;
    log::warn(log_target, "跳过无法读取的 Skill 候选文件", {{"file", utf8_lossy(file.string())}});
    return std::nullopt;
}

} // namespace

// Hands over candidates one at a time in the folder's own order, so a caller need not hold them
// all. The visitor returns nothing and cannot end the listing early.
Result<void> visit_skill_candidates(fs::path const& review_dir, UnreadableRecord unreadable,
                                    std::function<void(SkillCandidate&&)> const& visit)
{
    return visit_record_files(
        review_dir / "candidates", "读取候选目录失败",
        [&](fs::path const& file, std::string reason) {
            return unreadable_candidate(unreadable, file, "读取 Skill 候选失败: " + file_fault(file, reason));
        },
        [&](fs::path const& file, std::string bytes) -> Result<void> {
            auto candidate = decode_candidate(bytes);
            bytes = {};
            if (!candidate) {
                // Under `Fail` the text comes back and ends the listing; otherwise the warning has
                // been logged, and the success returned below moves on to the next file.
                if (auto failed = unreadable_candidate(unreadable, file,
                                                       "解析 Skill 候选失败: " + file_fault(file, candidate.error())))
                    return std::unexpected(AppError::serialization(std::move(*failed)));
                return {};
            }
            visit(std::move(*candidate));
            return {};
        });
}

Result<std::vector<SkillCandidate>> load_skill_candidates(fs::path const& review_dir, UnreadableRecord unreadable)
{
    std::vector<SkillCandidate> candidates;
    auto visited = visit_skill_candidates(review_dir, unreadable,
                                          [&](SkillCandidate&& candidate) { candidates.push_back(std::move(candidate)); });
    // A failed listing discards the candidates collected so far, so a caller never mistakes a
    // partial list for the full one.
    if (!visited)
        return std::unexpected(std::move(visited).error());
    // Folder order says nothing about age, so the list is sorted by creation time, oldest first.
    // Candidates created in the same millisecond keep the order in which they were listed.
    std::ranges::stable_sort(candidates, {}, &SkillCandidate::created_at_ms);
    return candidates;
}

// Rewrites the whole record under the candidate's id. No audit event is written here; that takes a
// separate call to `append_skill_audit_event`.
Result<void> write_skill_candidate(fs::path const& review_dir, SkillCandidate const& candidate)
{
    return atomic_replace_skill_file(review_dir, skill_candidate_path(review_dir, candidate.id),
                                     store_file_text(skill_candidate_json(candidate)));
}

// ---- audit events ----

ordered_json skill_audit_event_json(SkillAuditEvent const& event)
{
    // The event copies fields of its candidate, so it can be read without the candidate file. The
    // session and message ids lie at the top level here, while the candidate keeps them inside
    // `source`.
    ordered_json record;
    record["id"] = event.id;
    record["candidateId"] = event.candidate_id;
    record["event"] = event.event;
    record["skillFolder"] = event.skill_folder;
    record["operation"] = skill_candidate_operation_text(event.operation);
    record["status"] = skill_candidate_status_text(event.status);
    record["origin"] = skill_origin_text(event.origin);
    record["actor"] = event.actor;
    record["sourceSessionId"] = text_or_null(event.source_session_id);
    record["sourceMessageId"] = text_or_null(event.source_message_id);
    record["baseRevision"] = text_or_null(event.base_revision);
    record["proposedRevision"] = text_or_null(event.proposed_revision);
    record["occurredAtMs"] = event.occurred_at_ms;
    return record;
}

TextResult<SkillAuditEvent> read_skill_audit_event_record(json const& value, Pointer const& where,
                                                          JsonDocument const& document)
{
    // Thirteen fields, in the order `skill_audit_event_json` writes them.
    JsonStructReader reader(value, where, document, 13, {.map = {.record = "SkillAuditEvent"}});
    SkillAuditEvent e;
    e.id = reader.required<std::string>("id", exact_member<std::string>);
    e.candidate_id = reader.required<std::string>("candidateId", exact_member<std::string>);
    // The event name is read as free text and not checked against the names the back-fill uses,
    // unlike the operation, status and origin below.
    e.event = reader.required<std::string>("event", exact_member<std::string>);
    e.skill_folder = reader.required<std::string>("skillFolder", exact_member<std::string>);
    e.operation =
        reader.required<SkillCandidateOperation>("operation", member<SkillCandidateOperation, read_operation>);
    e.status = reader.required<SkillCandidateStatus>("status", member<SkillCandidateStatus, read_status>);
    e.origin = reader.required<SkillOrigin>("origin", member<SkillOrigin, read_origin>);
    e.actor = reader.required<std::string>("actor", exact_member<std::string>);
    e.source_session_id = reader.optional<std::string>("sourceSessionId", exact_member<std::string>);
    e.source_message_id = reader.optional<std::string>("sourceMessageId", exact_member<std::string>);
    e.base_revision = reader.optional<std::string>("baseRevision", exact_member<std::string>);
    e.proposed_revision = reader.optional<std::string>("proposedRevision", exact_member<std::string>);
    e.occurred_at_ms = reader.required<std::int64_t>("occurredAtMs", exact_member<std::int64_t>);
    return reader.finish(std::move(e));
}

// Gives the exact text of an audit file, and `decode_skill_audit_event` reads it back. Neither
// touches the disk.
std::string encode_skill_audit_event(SkillAuditEvent const& event)
{
    return store_file_text(skill_audit_event_json(event));
}

TextResult<SkillAuditEvent> decode_skill_audit_event(std::string_view bytes)
{
    auto document = parse_record_file(bytes);
    if (!document)
        return std::unexpected(std::move(document).error());
    return read_skill_audit_event_record(document->root, Pointer(), *document);
}

// Candidate id and event name together form the file name, for example "<id>-approve.json". One
// candidate can therefore have at most one record of each event, which is what lets a repeated
// append be recognised.
fs::path skill_audit_event_path(fs::path const& review_dir, std::string_view candidate_id, std::string_view event)
{
    return review_dir / "audit" / (std::string(candidate_id) + "-" + std::string(event) + ".json");
}

// Records an event once. Repeating the call for the same candidate and event leaves the first
// record with its id, actor and time, so the back-fill can run any number of times.
Result<void> append_skill_audit_event(fs::path const& review_dir, SkillCandidate const& candidate,
                                      std::string_view event, std::string_view actor, SkillClock clock)
{
    auto const path = skill_audit_event_path(review_dir, candidate.id, event);
    std::error_code error;
    // A check that itself fails also gives false, so the write is then attempted and reports the
    // trouble if it persists.
    if (fs::is_regular_file(path, error))
        return {};
    SkillAuditEvent record;
    record.id = new_uuid_v4();
    record.candidate_id = candidate.id;
    record.event = std::string(event);
    record.skill_folder = candidate.skill_folder;
    record.operation = candidate.operation;
    // This is the candidate's status at the time of writing, not the one the event led to. A
    // "proposal" event filled in later for an approved candidate carries "approved".
    record.status = candidate.status;
    record.origin = candidate.origin;
    record.actor = std::string(actor);
    record.source_session_id = candidate.source.session_id;
    record.source_message_id = candidate.source.message_id;
    record.base_revision = candidate.base_revision;
    record.proposed_revision = candidate.proposed_revision;
    // The clock is read only once a record is really going to be written, so the time is that of
    // the recording. For a back-filled event it is later than the event itself.
    record.occurred_at_ms = clock();
    return atomic_replace_skill_file(review_dir, path, encode_skill_audit_event(record));
}

namespace {

// The events a status implies, in the order the back-fill records them.
std::vector<std::string_view> implied_events(SkillCandidateStatus status)
{
    // A reverted candidate must have been approved first, so it implies three events. Its case
    // breaks out to the final return, which also serves a value outside the enumeration. The views
    // refer to string literals and stay valid after the call.
    switch (status) {
    case SkillCandidateStatus::Pending:
        return {"proposal"};
    case SkillCandidateStatus::Approved:
        return {"proposal", "approve"};
    case SkillCandidateStatus::Rejected:
        return {"proposal", "reject"};
    case SkillCandidateStatus::Reverted:
        break;
    }
    return {"proposal", "approve", "revert"};
}

} // namespace

// Writes the implied events that have no file yet, with "recovery" as their actor to set them
// apart from events recorded as they happened.
Result<void> backfill_skill_audit_events(fs::path const& review_dir, SkillCandidate const& candidate,
                                         SkillClock clock)
{
    // The first failed write ends the loop. Events already written stay, and the next run passes
    // over them and carries on with the rest.
    for (auto const event : implied_events(candidate.status))
        if (auto appended = append_skill_audit_event(review_dir, candidate, event, "recovery", clock); !appended)
            return appended;
    return {};
}

namespace {

// A candidate's id and status, all the back-fill needs to know whether an event is missing.
struct CandidateState {
    std::string id;
    SkillCandidateStatus status = SkillCandidateStatus::Pending;
};

// The store writes `id` and `status` among a candidate's first members, before its changes and
// rollback files: they are read from the head of the file, the parse stopped once both are known.
// A head that does not give them plainly (another order, the positional form, a repeat, a cut
// before them) gives none, and the caller reads the whole record.
class CandidateHeadReader final : public json::json_sax_t {
public:
    // Gives a result only if both members were found as strings and the status is a known name. An
    // unknown status gives none, so the full read reports the record in the usual way.
    [[nodiscard]] std::optional<CandidateState> state() const
    {
        if (failed_ || !id_ || !status_)
            return std::nullopt;
        for (auto const status : all_statuses)
            if (skill_candidate_status_text(status) == *status_)
                return CandidateState{*id_, status};
        return std::nullopt;
    }

    // A value that is not a string goes through `scalar`, which ends the parse if the value
    // belongs to `id` or `status` and ignores it otherwise.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, string_t const&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override
    {
        // Depth 1 means directly inside the root object, since a root array is refused. Strings
        // further down, such as the path of a change, are passed over.
        if (depth_ != 1)
            return true;
        auto* slot = key_ == "id" ? &id_ : key_ == "status" ? &status_ : nullptr;
        if (slot == nullptr)
            return true;
        // A second `id` or `status` met before both are known makes the head ambiguous, so the
        // parse ends and the full read decides.
        if (*slot)
            return fail();
        *slot = std::move(value);
        // Enough is known: the rest of the file is not parsed.
        return !(id_ && status_);
    }
    bool start_object(std::size_t) override
    {
        ++depth_;
        return true;
    }
    bool key(string_t& value) override
    {
        // Names inside nested objects are not kept, so a nested "id" cannot be taken for the
        // candidate's own.
        if (depth_ == 1)
            key_ = std::move(value);
        return true;
    }
    bool end_object() override
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        // The positional form has no names to find: the whole record is read instead.
        if (depth_ == 0)
            return fail();
        ++depth_;
        return true;
    }
    bool end_array() override
    {
        --depth_;
        return true;
    }
    // Bad syntax, or a head cut in the middle, ends the parse without setting `failed_`. That is
    // enough: the parse stops as soon as both members are known, so an error met here means one is
    // still missing and `state` gives none.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    // True lets the parse go on. A status of 3 or null stops it, while a number under
    // "createdAtMs" or inside a nested object does not.
    bool scalar() { return depth_ != 1 || (key_ != "id" && key_ != "status") ? true : fail(); }
    bool fail()
    {
        failed_ = true;
        return false;
    }

    // Counts open objects and arrays: 0 before the root, 1 among the candidate's own members.
    int depth_ = 0;
    // The latest member name seen at depth 1. It stays in place while a nested value is passed
    // through, until the next member replaces it.
    std::string key_;
    std::optional<std::string> id_;
    std::optional<std::string> status_;
    bool failed_ = false;
};

// More than a record's id, key and status ever take; a head without them is read whole.
inline constexpr std::size_t candidate_head_bytes = 16 << 10;

std::optional<CandidateState> read_candidate_head(std::string_view head)
{
    // nlohmann's parser skips a byte-order mark, but `parse_record_file` refuses one. Giving none
    // sends the file to the full read, so both ways agree on which files are valid.
    if (head.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    // The parse result is ignored because it is false both when the reader has stopped with all it
    // needs and when the text was cut; `state` tells the two apart. The last argument turns off
    // the demand that the input end after the value.
    CandidateHeadReader reader;
    (void)json::sax_parse(head, &reader, json::input_format_t::json, false);
    return reader.state();
}

} // namespace

// Goes over all candidates and fills in missing audit events. A candidate that cannot be read or
// decoded is skipped with a warning, so that one bad file does not hold up the others; a failed
// write of an event ends the run. When nothing is missing, only the head of each file written by
// the store is read.
Result<void> backfill_store_audit_events(fs::path const& review_dir, SkillClock clock)
{
    return visit_json_files(review_dir / "candidates", "读取候选目录失败", [&](fs::path const& file) -> Result<void> {
        auto head = read_file_head(file, candidate_head_bytes);
        // With `Skip` the failure text is never used and the answer is always none, so an empty
        // text is passed and the result dropped. The call is made for its warning.
        if (!head) {
            (void)unreadable_candidate(UnreadableRecord::Skip, file, {});
            return {};
        }
        auto state = read_candidate_head(*head);
        if (state) {
            auto const events = implied_events(state->status);
            // An approved candidate is complete when both "<id>-proposal.json" and
            // "<id>-approve.json" exist. A check that fails counts as missing, which costs a full
            // read but loses no event.
            bool const complete = std::ranges::all_of(events, [&](std::string_view event) {
                std::error_code ignored;
                return fs::is_regular_file(skill_audit_event_path(review_dir, state->id, event), ignored);
            });
            if (complete)
                return {};
        }
        // An event is missing, or the head did not tell: the whole record is read, as the
        // event it writes carries the candidate's fields.
        auto bytes = read_file_bytes(file);
        if (!bytes) {
            (void)unreadable_candidate(UnreadableRecord::Skip, file, {});
            return {};
        }
        auto candidate = decode_candidate(*bytes);
        if (!candidate) {
            (void)unreadable_candidate(UnreadableRecord::Skip, file, {});
            return {};
        }
        // `append_skill_audit_event` checks each file again, so events that already exist are left
        // as they are and just the missing ones are written.
        return backfill_skill_audit_events(review_dir, *candidate, clock);
    });
}

Result<std::vector<SkillAuditEvent>> list_skill_audit_events(ProceduralSkillStore const& store,
                                                             UnreadableRecord unreadable)
{
    // The same choice as `unreadable_candidate`, with the wording for audit files: return the
    // failure to end the listing, or log a warning and go on.
    auto const handle = [unreadable](fs::path const& file, std::string failure) -> std::optional<std::string> {
        if (unreadable == UnreadableRecord::Fail)
            return failure;
        log::warn(log_target, "跳过无法读取的 Skill 审计文件", {{"file", utf8_lossy(file.string())}});
        return std::nullopt;
    };
    // Events come back in the folder's listing order. Unlike `load_skill_candidates`, no sort
    // follows, so a caller that needs them by time has to sort on `occurred_at_ms`.
    std::vector<SkillAuditEvent> events;
    auto visited = visit_record_files(
        store.review_dir / "audit", "读取 Skill 审计目录失败",
        [&](fs::path const& file, std::string reason) {
            return handle(file, "读取 Skill 审计失败: " + file_fault(file, reason));
        },
        [&](fs::path const& file, std::string bytes) -> Result<void> {
            auto event = decode_skill_audit_event(bytes);
            if (!event) {
                if (auto failed = handle(file, "解析 Skill 审计失败: " + file_fault(file, event.error())))
                    return std::unexpected(AppError::serialization(std::move(*failed)));
                return {};
            }
            events.push_back(std::move(*event));
            return {};
        });
    if (!visited)
        return std::unexpected(std::move(visited).error());
    return events;
}

// ---- tombstones ----

ordered_json skill_tombstone_json(SkillTombstone const& tombstone)
{
    // Four members, in the order `read_skill_tombstone_record` reads them. The revision is written
    // as null when there is none, so the member is always present.
    ordered_json record;
    record["folder"] = tombstone.folder;
    record["candidateId"] = tombstone.candidate_id;
    record["deletedRevision"] = text_or_null(tombstone.deleted_revision);
    record["deletedAtMs"] = tombstone.deleted_at_ms;
    return record;
}

TextResult<SkillTombstone> read_skill_tombstone_record(json const& value, Pointer const& where,
                                                       JsonDocument const& document)
{
    // The 4 matches the reads below; the revision alone may be absent.
    JsonStructReader reader(value, where, document, 4, {.map = {.record = "SkillTombstone"}});
    SkillTombstone t;
    t.folder = reader.required<std::string>("folder", exact_member<std::string>);
    t.candidate_id = reader.required<std::string>("candidateId", exact_member<std::string>);
    t.deleted_revision = reader.optional<std::string>("deletedRevision", exact_member<std::string>);
    t.deleted_at_ms = reader.required<std::int64_t>("deletedAtMs", exact_member<std::int64_t>);
    return reader.finish(std::move(t));
}

// The file is named after the skill's folder, not the candidate, so a folder has at most one
// tombstone.
fs::path skill_tombstone_path(fs::path const& review_dir, std::string_view folder)
{
    return review_dir / "tombstones" / (std::string(folder) + ".json");
}

// Offers no choice to skip: one tombstone that cannot be read or decoded fails the whole load, so
// a deletion record is never left out unnoticed. A folder that cannot be opened still gives an
// empty list.
Result<std::vector<SkillTombstone>> load_skill_tombstones(fs::path const& review_dir)
{
    std::vector<SkillTombstone> tombstones;
    auto visited = visit_record_files(
        review_dir / "tombstones", "读取 Skill tombstone 失败",
        [](fs::path const& file, std::string reason) -> std::optional<std::string> {
            // A text is returned every time, so a failed read always ends the listing.
            return "读取 Skill tombstone 失败: " + file_fault(file, reason);
        },
        [&](fs::path const& file, std::string bytes) -> Result<void> {
            auto document = parse_record_file(bytes);
            // A parse failure is carried over into the record's result type, so that one test
            // below handles both a bad document and a bad record.
            auto tombstone = document ? read_skill_tombstone_record(document->root, Pointer(), *document)
                                      : TextResult<SkillTombstone>(std::unexpect, document.error());
            if (!tombstone)
                return std::unexpected(
                    AppError::serialization("解析 Skill tombstone 失败: " + file_fault(file, tombstone.error())));
            tombstones.push_back(std::move(*tombstone));
            return {};
        });
    if (!visited)
        return std::unexpected(std::move(visited).error());
    return tombstones;
}

// Deleting the same folder again replaces its earlier tombstone, leaving the latest candidate id,
// revision and time.
Result<void> write_skill_tombstone(fs::path const& review_dir, SkillTombstone const& tombstone)
{
    return atomic_replace_skill_file(review_dir, skill_tombstone_path(review_dir, tombstone.folder),
                                     store_file_text(skill_tombstone_json(tombstone)));
}

} // namespace tarvex::skills
