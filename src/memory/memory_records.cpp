#include "memory/memory_records.hpp"
#include "core/json_value.hpp"

#include <functional>
#include <span>

#include "storage/sqlite.hpp"

namespace tarvex::memory {

namespace {

// One field of a record: its key, whether it must be given, and the reader that stores its value
// (none on success, else the reader's text).
struct Field {
    std::string_view key;
    bool required;
    std::function<std::optional<std::string>(json const&)> read;
};

template <class T>
std::function<std::optional<std::string>(json const&)> into(T& target)
{
    return [&target](json const& value) -> std::optional<std::string> {
        auto read = JsonRead<T>::read(value);
        if (!read)
            return std::move(read).error();
        target = std::move(*read);
        return std::nullopt;
    };
}

template <class T>
std::function<std::optional<std::string>(json const&)> into(std::optional<T>& target)
{
    return [&target](json const& value) -> std::optional<std::string> {
        if (value.is_null())
            return std::nullopt;
        auto read = JsonRead<T>::read(value);
        if (!read)
            return std::move(read).error();
        target = std::move(*read);
        return std::nullopt;
    };
}

// A field's reader: its text is the request's failure text.
TextResult<ExpectedRevisions> read_revisions(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "a map"));
    ExpectedRevisions revisions;
    for (auto const& [key, revision] : value.items()) {
        auto read = JsonRead<std::int64_t>::read(revision);
        if (!read)
            return std::unexpected(std::move(read).error());
        revisions[key] = *read;
    }
    return revisions;
}

std::function<std::optional<std::string>(json const&)> into(ExpectedRevisions& target)
{
    return [&target](json const& value) -> std::optional<std::string> {
        auto read = read_revisions(value);
        if (!read)
            return std::move(read).error();
        target = std::move(*read);
        return std::nullopt;
    };
}

// Object members in key order (the order a parsed value keeps), skipping unknown keys; an array as
// the fields in declaration order; the first fault ends the read.
std::optional<std::string> read_fields(json const& value, std::string_view record, std::span<Field const> fields,
                                       bool accept_array = true)
{
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto const& [key, member] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != key)
                    continue;
                seen[i] = true;
                if (auto failure = fields[i].read(member))
                    return failure;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return "missing field `" + std::string(fields[i].key) + "`";
        return std::nullopt;
    }
    if (value.is_array() && accept_array) {
        auto const expected = "struct " + std::string(record) + " with " + std::to_string(fields.size()) + " elements";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.size())
                return "invalid length " + std::to_string(value.size()) + ", expected " + expected;
            if (auto failure = fields[i].read(value[i]))
                return failure;
        }
        if (value.size() > fields.size())
            return "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
        return std::nullopt;
    }
    return invalid_type_text(value, "struct " + std::string(record));
}

// The request readers' failure is a text that the argument reader quotes whole.
template <class T>
TextResult<T> finish(T record, std::optional<std::string> failure)
{
    if (failure)
        return std::unexpected(std::move(*failure));
    return record;
}

constexpr std::array<std::string_view, 6> operation_names{"add", "replace", "delete", "merge", "deduplicate",
                                                          "compact"};

json optional_kind(std::optional<MemoryKind> kind)
{
    return kind ? json(memory_kind_text(*kind)) : json(nullptr);
}

} // namespace

std::string normalize_memory_surface(std::string surface)
{
    if (surface == "local" || surface == "tarvex")
        return "desktop";
    return surface;
}

Result<SessionSearchHit> decode_session_search_hit(storage::Row const& row)
{
    SessionSearchHit hit;
    hit.session_id = TRY(row.text("session_id"));
    hit.session_title = TRY(row.optional_text("session_title"));
    hit.message_id = TRY(row.text("message_id"));
    hit.role = TRY(row.text("role"));
    hit.content = TRY(row.text("content"));
    hit.created_at = TRY(row.text("created_at"));
    hit.project_id = TRY(row.optional_text("project_id"));
    hit.surface = normalize_memory_surface(TRY(row.text("surface")));
    if (auto score = row.real("score"))
        hit.score = *score;
    return hit;
}

nlohmann::ordered_json session_search_hit_json(SessionSearchHit const& hit)
{
    nlohmann::ordered_json out;
    out["sessionId"] = hit.session_id;
    out["sessionTitle"] = text_or_null<nlohmann::ordered_json>(hit.session_title);
    out["messageId"] = hit.message_id;
    out["role"] = hit.role;
    out["content"] = hit.content;
    out["createdAt"] = hit.created_at;
    out["projectId"] = text_or_null<nlohmann::ordered_json>(hit.project_id);
    out["surface"] = hit.surface;
    out["source"] = hit.source;
    out["score"] = hit.score ? nlohmann::ordered_json(*hit.score) : nlohmann::ordered_json(nullptr);
    return out;
}

json memory_tool_operation_json(MemoryToolOperation const& operation)
{
    json out = json::object();
    out["operation"] = operation_names[operation.index()];
    std::visit(
        [&out](auto const& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, AddOperation>) {
                out["kind"] = memory_kind_text(op.kind);
                out["content"] = op.content;
                out["confidence"] = op.confidence ? json(*op.confidence) : json(nullptr);
            } else if constexpr (std::is_same_v<Op, ReplaceOperation>) {
                out["id"] = op.id;
                out["content"] = op.content;
                out["expectedRevision"] = op.expected_revision;
            } else if constexpr (std::is_same_v<Op, DeleteOperation>) {
                out["id"] = op.id;
                out["expectedRevision"] = op.expected_revision;
                out["permanent"] = op.permanent;
            } else if constexpr (std::is_same_v<Op, MergeOperation>) {
                out["ids"] = op.ids;
                out["content"] = op.content;
                out["kind"] = optional_kind(op.kind);
                out["expectedRevisions"] = op.expected_revisions;
            } else if constexpr (std::is_same_v<Op, DeduplicateOperation>) {
                out["keepId"] = op.keep_id;
                out["removeIds"] = op.remove_ids;
                out["expectedRevisions"] = op.expected_revisions;
            } else {
                out["kind"] = memory_kind_text(op.kind);
                out["sourceIds"] = op.source_ids;
                out["content"] = op.content;
                out["expectedRevisions"] = op.expected_revisions;
            }
        },
        operation);
    return out;
}

std::string canonical_operations_text(std::vector<MemoryToolOperation> const& operations)
{
    // A json object keeps its members sorted by key bytes, and the compact dump writes the
    // escapes the hash is defined over (\b \f \n \r \t, \u00xx, everything else as UTF-8).
    json list = json::array();
    for (auto const& operation : operations)
        list.push_back(memory_tool_operation_json(operation));
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace tarvex::memory

namespace tarvex {

using namespace memory;

TextResult<MemoryEntryUpdate> JsonRead<MemoryEntryUpdate>::read(json const& value)
{
    MemoryEntryUpdate update;
    Field const fields[] = {
        {"id", true, into(update.id)},
        {"content", false, into(update.content)},
        {"status", false, into(update.status)},
        {"confidence", false, into(update.confidence)},
        {"expectedRevision", false, into(update.expected_revision)},
    };
    auto failure = read_fields(value, "MemoryEntryUpdate", fields);
    return finish(std::move(update), std::move(failure));
}

TextResult<MemoryEntryFilter> JsonRead<MemoryEntryFilter>::read(json const& value)
{
    MemoryEntryFilter filter;
    Field const fields[] = {
        {"accountId", false, into(filter.account_id)},     {"profileId", false, into(filter.profile_id)},
        {"surface", false, into(filter.surface)},          {"projectId", false, into(filter.project_id)},
        {"workspaceId", false, into(filter.workspace_id)}, {"kind", false, into(filter.kind)},
        {"status", false, into(filter.status)},
    };
    auto failure = read_fields(value, "MemoryEntryFilter", fields);
    return finish(std::move(filter), std::move(failure));
}

TextResult<JourneyFilter> JsonRead<JourneyFilter>::read(json const& value)
{
    JourneyFilter filter;
    Field const fields[] = {
        {"profileId", false, into(filter.profile_id)},
        {"accountId", false, into(filter.account_id)},
        {"entryId", false, into(filter.entry_id)},
    };
    auto failure = read_fields(value, "JourneyFilter", fields);
    return finish(std::move(filter), std::move(failure));
}

TextResult<SessionSearchRequest> JsonRead<SessionSearchRequest>::read(json const& value)
{
    SessionSearchRequest request;
    Field const fields[] = {
        {"query", false, into(request.query)},         {"sessionId", false, into(request.session_id)},
        {"messageId", false, into(request.message_id)}, {"projectId", false, into(request.project_id)},
        {"accountId", false, into(request.account_id)}, {"profileId", false, into(request.profile_id)},
        {"limit", false, into(request.limit)},         {"before", false, into(request.before)},
        {"after", false, into(request.after)},
    };
    auto failure = read_fields(value, "SessionSearchRequest", fields);
    return finish(std::move(request), std::move(failure));
}

TextResult<MemoryToolOperation> JsonRead<MemoryToolOperation>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "internally tagged enum MemoryToolOperation"));
    auto tag = value.find("operation");
    if (tag == value.end())
        return std::unexpected("missing field `operation`");
    if (!tag->is_string())
        return std::unexpected(invalid_type_text(*tag, "a string"));
    auto const& name = tag->get_ref<std::string const&>();
    if (name == "add") {
        AddOperation op;
        Field const fields[] = {{"kind", true, into(op.kind)},
                                {"content", true, into(op.content)},
                                {"confidence", false, into(op.confidence)}};
        auto failure = read_fields(value, "AddOperation", fields, false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    if (name == "replace") {
        ReplaceOperation op;
        Field const fields[] = {{"id", true, into(op.id)},
                                {"content", true, into(op.content)},
                                {"expectedRevision", true, into(op.expected_revision)}};
        auto failure = read_fields(value, "ReplaceOperation", fields, false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    if (name == "delete") {
        DeleteOperation op;
        std::optional<bool> permanent;
        Field const fields[] = {{"id", true, into(op.id)},
                                {"expectedRevision", true, into(op.expected_revision)},
                                {"permanent", false, into(permanent)}};
        auto failure = read_fields(value, "DeleteOperation", fields, false);
        op.permanent = permanent.value_or(false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    if (name == "merge") {
        MergeOperation op;
        Field const fields[] = {{"ids", true, into(op.ids)},
                                {"content", true, into(op.content)},
                                {"kind", false, into(op.kind)},
                                {"expectedRevisions", true, into(op.expected_revisions)}};
        auto failure = read_fields(value, "MergeOperation", fields, false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    if (name == "deduplicate") {
        DeduplicateOperation op;
        Field const fields[] = {{"keepId", true, into(op.keep_id)},
                                {"removeIds", true, into(op.remove_ids)},
                                {"expectedRevisions", true, into(op.expected_revisions)}};
        auto failure = read_fields(value, "DeduplicateOperation", fields, false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    if (name == "compact") {
        CompactOperation op;
        Field const fields[] = {{"kind", true, into(op.kind)},
                                {"sourceIds", true, into(op.source_ids)},
                                {"content", true, into(op.content)},
                                {"expectedRevisions", true, into(op.expected_revisions)}};
        auto failure = read_fields(value, "CompactOperation", fields, false);
        return finish<MemoryToolOperation>(std::move(op), std::move(failure));
    }
    std::string text = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < operation_names.size(); ++i)
        text += (i ? ", `" : "`") + std::string(operation_names[i]) + "`";
    return std::unexpected(std::move(text));
}

TextResult<MemoryToolRequest> JsonRead<MemoryToolRequest>::read(json const& value)
{
    MemoryToolRequest request;
    auto operations = [&request](json const& list) -> std::optional<std::string> {
        if (!list.is_array())
            return invalid_type_text(list, "a sequence");
        for (auto const& item : list) {
            auto read = JsonRead<MemoryToolOperation>::read(item);
            if (!read)
                return std::move(read).error();
            request.operations.push_back(std::move(*read));
        }
        return std::nullopt;
    };
    Field const fields[] = {{"idempotencyKey", true, into(request.idempotency_key)},
                            {"operations", true, operations}};
    auto failure = read_fields(value, "MemoryToolRequest", fields);
    return finish(std::move(request), std::move(failure));
}

} // namespace tarvex
