#include "memory/memory_entry.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/crypto.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::memory {

namespace {

constexpr std::array<std::string_view, 2> kind_texts{"user", "memory"};
constexpr std::array<std::string_view, 6> status_texts{"pending", "active", "disabled", "rejected", "archived",
                                                       "deleted"};

std::string or_default(std::optional<std::string_view> value, std::string_view fallback)
{
    if (!value)
        return std::string(fallback);
    auto trimmed = trim_unicode_whitespace(*value);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// A list kept as JSON text; anything but an array of strings reads as empty.
std::vector<std::string> reasons_from_text(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<std::string> reasons;
    for (auto const& item : *parsed) {
        if (!item.is_string())
            return {};
        reasons.push_back(item.get<std::string>());
    }
    return reasons;
}

template <std::size_t N>
std::string unknown_variant_text(std::string_view found, std::array<std::string_view, N> const& texts)
{
    std::string text = "unknown variant `" + std::string(found) + "`, expected ";
    if (N == 2)
        return text + "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
    text += "one of ";
    for (std::size_t i = 0; i < N; ++i)
        text += (i ? ", `" : "`") + std::string(texts[i]) + "`";
    return text;
}

// The readers of kinds, statuses and lists give the texts that the records' readers quote whole.
template <class E, std::size_t N>
TextResult<E> find_variant(std::string_view text, std::array<std::string_view, N> const& texts)
{
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text)
            return static_cast<E>(i);
    return std::unexpected(unknown_variant_text(text, texts));
}

// A text, or (as the request records accept) a map whose only key is the text, valued null.
template <class E, std::size_t N>
TextResult<E> read_variant(json const& value, std::array<std::string_view, N> const& texts)
{
    if (value.is_string())
        return find_variant<E>(value.get_ref<std::string const&>(), texts);
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return find_variant<E>(value.begin().key(), texts);
    return std::unexpected(invalid_type_text(value, "string or map"));
}

template <class E, std::size_t N>
TextResult<E> read_plain_variant(json const& value, std::array<std::string_view, N> const& texts)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    return find_variant<E>(value.get_ref<std::string const&>(), texts);
}

TextResult<std::vector<std::string>> read_strings(json const& value, json::json_pointer const&,
                                                  JsonDocument const&)
{
    return JsonRead<std::vector<std::string>>::read(value);
}

} // namespace

std::string_view memory_kind_text(MemoryKind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }
std::string_view memory_status_text(MemoryStatus status) { return status_texts[static_cast<std::size_t>(status)]; }

Result<MemoryKind> parse_memory_kind(std::string_view text)
{
    for (std::size_t i = 0; i < kind_texts.size(); ++i)
        if (kind_texts[i] == text)
            return static_cast<MemoryKind>(i);
    return std::unexpected(AppError::internal("未知记忆类型: " + std::string(text)));
}

Result<MemoryStatus> parse_memory_status(std::string_view text)
{
    for (std::size_t i = 0; i < status_texts.size(); ++i)
        if (status_texts[i] == text)
            return static_cast<MemoryStatus>(i);
    return std::unexpected(AppError::internal("未知记忆状态: " + std::string(text)));
}

std::string account_id_or_local(std::optional<std::string_view> account_id)
{
    return or_default(account_id, local_account_id);
}

std::string profile_id_or_default(std::optional<std::string_view> profile_id)
{
    return or_default(profile_id, default_profile_id);
}

std::string memory_content_hash(std::string_view content)
{
    auto digest = sha256(trim_unicode_whitespace(content));
    return hex_lower(digest);
}

std::string entry_account_or_local(MemoryEntry const& entry)
{
    return entry.account_id ? *entry.account_id : std::string(local_account_id);
}

Result<MemoryEntry> decode_memory_entry_row(storage::Row const& row)
{
    MemoryEntry entry;
    entry.id = TRY(row.text("id"));
    entry.profile_id = TRY(row.text("profile_id"));
    entry.surface = TRY(row.text("surface"));
    entry.content = TRY(row.text("content"));
    entry.provenance = TRY(row.text("provenance"));
    entry.scan_status = TRY(row.text("scan_status"));
    entry.created_at = TRY(row.text("created_at"));
    entry.updated_at = TRY(row.text("updated_at"));
    entry.account_id = TRY(row.optional_text("account_id"));
    entry.project_id = TRY(row.optional_text("project_id"));
    entry.workspace_id = TRY(row.optional_text("workspace_id"));
    entry.source_session_id = TRY(row.optional_text("source_session_id"));
    entry.source_message_id = TRY(row.optional_text("source_message_id"));
    entry.approved_at = TRY(row.optional_text("approved_at"));
    entry.deleted_at = TRY(row.optional_text("deleted_at"));
    entry.confidence = TRY(row.integer("confidence"));
    entry.revision = TRY(row.integer("revision"));
    entry.kind = TRY(parse_memory_kind(TRY(row.text("kind"))));
    entry.status = TRY(parse_memory_status(TRY(row.text("status"))));
    entry.scan_reasons = reasons_from_text(TRY(row.text("scan_reasons")));
    return entry;
}

Result<std::vector<MemoryEntry>> decode_memory_entry_rows(std::vector<storage::Row> const& rows)
{
    return storage::map_rows(std::span<storage::Row const>(rows), &decode_memory_entry_row);
}

std::int64_t clamp_confidence(std::int64_t confidence) { return std::clamp<std::int64_t>(confidence, 0, 100); }

WriteStatement insert_memory_entry(NewToolEntry const& entry)
{
    json project = entry.kind == MemoryKind::User || !entry.project_id ? json(nullptr) : json(*entry.project_id);
    return WriteStatement{
        "INSERT INTO memory_v2_entries (id, account_id, profile_id, surface, project_id, kind, status, content, "
        "content_hash, confidence, provenance, source_session_id, scan_status, scan_reasons, approved_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
        {entry.id, entry.account_id, entry.profile_id, entry.surface, std::move(project),
         std::string(memory_kind_text(entry.kind)), entry.content, memory_content_hash(entry.content),
         clamp_confidence(entry.confidence), entry.provenance, entry.session_id, entry.scan_status,
         json(entry.scan_reasons)}};
}

nlohmann::ordered_json memory_entry_json(MemoryEntry const& entry)
{
    nlohmann::ordered_json out;
    out["id"] = entry.id;
    out["accountId"] = text_or_null(entry.account_id);
    out["profileId"] = entry.profile_id;
    out["surface"] = entry.surface;
    out["projectId"] = text_or_null(entry.project_id);
    out["workspaceId"] = text_or_null(entry.workspace_id);
    out["kind"] = memory_kind_text(entry.kind);
    out["status"] = memory_status_text(entry.status);
    out["content"] = entry.content;
    out["confidence"] = entry.confidence;
    out["provenance"] = entry.provenance;
    out["sourceSessionId"] = text_or_null(entry.source_session_id);
    out["sourceMessageId"] = text_or_null(entry.source_message_id);
    out["revision"] = entry.revision;
    out["scanStatus"] = entry.scan_status;
    out["scanReasons"] = entry.scan_reasons;
    out["approvedAt"] = text_or_null(entry.approved_at);
    out["deletedAt"] = text_or_null(entry.deleted_at);
    out["createdAt"] = entry.created_at;
    out["updatedAt"] = entry.updated_at;
    return out;
}

nlohmann::ordered_json memory_entries_json(std::vector<MemoryEntry> const& entries)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& entry : entries)
        out.push_back(memory_entry_json(entry));
    return out;
}

TextResult<MemoryEntry> read_memory_entry(json const& value, json::json_pointer const& where,
                                          JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MemoryEntry"));
    JsonRecordReader reader(value, where, document,
                            {.record = "MemoryEntry", .order = JsonRecordRules::Order::FirstFaultInWrittenOrder});
    auto text = exact_member<std::string>;
    auto integer = exact_member<std::int64_t>;
    auto kind = [](json const& v, auto const&, auto const&) { return read_plain_variant<MemoryKind>(v, kind_texts); };
    auto status = [](json const& v, auto const&, auto const&) {
        return read_plain_variant<MemoryStatus>(v, status_texts);
    };
    MemoryEntry entry;
    entry.id = reader.required<std::string>("id", text);
    entry.account_id = reader.optional<std::string>("accountId", text);
    entry.profile_id = reader.required<std::string>("profileId", text);
    entry.surface = reader.required<std::string>("surface", text);
    entry.project_id = reader.optional<std::string>("projectId", text);
    entry.workspace_id = reader.optional<std::string>("workspaceId", text);
    entry.kind = reader.required<MemoryKind>("kind", kind);
    entry.status = reader.required<MemoryStatus>("status", status);
    entry.content = reader.required<std::string>("content", text);
    entry.confidence = reader.required<std::int64_t>("confidence", integer);
    entry.provenance = reader.required<std::string>("provenance", text);
    entry.source_session_id = reader.optional<std::string>("sourceSessionId", text);
    entry.source_message_id = reader.optional<std::string>("sourceMessageId", text);
    entry.revision = reader.required<std::int64_t>("revision", integer);
    entry.scan_status = reader.required<std::string>("scanStatus", text);
    entry.scan_reasons = reader.required<std::vector<std::string>>("scanReasons", &read_strings);
    entry.approved_at = reader.optional<std::string>("approvedAt", text);
    entry.deleted_at = reader.optional<std::string>("deletedAt", text);
    entry.created_at = reader.required<std::string>("createdAt", text);
    entry.updated_at = reader.required<std::string>("updatedAt", text);
    return reader.finish(std::move(entry));
}

} // namespace tarvex::memory

namespace tarvex {

TextResult<memory::MemoryKind> JsonRead<memory::MemoryKind>::read(json const& value)
{
    return memory::read_variant<memory::MemoryKind>(value, memory::kind_texts);
}

TextResult<memory::MemoryStatus> JsonRead<memory::MemoryStatus>::read(json const& value)
{
    return memory::read_variant<memory::MemoryStatus>(value, memory::status_texts);
}

} // namespace tarvex
