/*
 * Moves provider accounts and their secrets between stored forms and records: database rows become
 * ProviderAccount values, accounts become JSON for output, and secret payloads pass to and from
 * the JSON text held in the credential store. A row says nothing about a secret, so a decoded
 * account needs fill_secret_presence before its has_secret means anything. Secrets are found by
 * provider_secret_ref, which readers and writers of an entry must both use. Parse failures are
 * reported as serialization errors, except where an account's configuration or secret presence is
 * being read, which tolerate them.
 */
#include "llm/provider/account.hpp"

#include "core/ordered_json.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "platform/credential_store.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::llm::provider {

namespace {

// A member reader: its text goes whole into the secret payload's serialization error.
TextResult<std::uint8_t> read_u8(json const& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // The range is checked before the cast, which would otherwise wrap 256 to 0.
        if (number > 255)
            return std::unexpected(invalid_value_text(value, "u8"));
        return static_cast<std::uint8_t>(number);
    }
    // This test is also true for unsigned numbers, so it must follow the branch above. What
    // reaches it from parsed text is negative: -1 is an invalid value, while 1.5 or "1" is an
    // invalid type.
    if (value.is_number_integer())
        return std::unexpected(invalid_value_text(value, "u8"));
    return std::unexpected(invalid_type_text(value, "u8"));
}

std::string parse_failure_text(JsonParseFailure const& failure) { return failure.message; }

// Adapts the platform's credential store to LlmSecretStore. Its entries all lie under the one
// service name llm_secret_service, told apart by the reference, and ownership of the store is
// shared.
class CredentialLlmSecretStore final : public LlmSecretStore {
public:
    explicit CredentialLlmSecretStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

    // The Secret Service has no separate open step: a call that fails never reached the entry, so
    // its failure is reported as the store not opening.
    Result<void> write_secret(std::string_view reference, std::string_view secret) override
    {
        auto stored = store_->store(llm_secret_service, reference, secret);
        if (!stored)
            return std::unexpected(open_failure(stored.error()));
        return {};
    }

    Result<std::string> read_secret(std::string_view reference) override
    {
        auto found = store_->lookup(llm_secret_service, reference);
        if (!found)
            return std::unexpected(open_failure(found.error()));
        // The lookup has two layers: the outer result tells whether the store answered, the inner
        // one whether an entry exists. A missing entry is reported as invalid input, asking for
        // the secret to be entered again, and not as a store failure.
        if (!*found)
            return std::unexpected(AppError::invalid_input("LLM 凭证不存在，请重新填写。"));
        return std::move(**found);
    }

    Result<void> delete_secret(std::string_view reference) override
    {
        auto removed = store_->remove(llm_secret_service, reference);
        if (!removed)
            return std::unexpected(open_failure(removed.error()));
        return {};
    }

private:
    static AppError open_failure(AppError const& error)
    {
        return AppError::internal("打开 LLM 系统密钥库失败: " + error.message());
    }

    std::shared_ptr<platform::CredentialStore> store_;
};

} // namespace

// The ordered JSON type keeps insertion order, so the order of the assignments is the order of
// members in the output. Of the secret only the has_secret flag is written.
nlohmann::ordered_json provider_account_json(ProviderAccount const& account)
{
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    for (auto const& [key, value] : account.non_secret_config) // a map: each key once
        append_new_member(config, key, value);
    nlohmann::ordered_json out;
    out["id"] = account.id;
    out["providerId"] = account.provider_id;
    out["displayName"] = account.display_name;
    out["authKind"] = account.auth_kind;
    out["nonSecretConfig"] = std::move(config);
    out["enabled"] = account.enabled;
    out["verificationStatus"] = account.verification_status;
    out["lastTestedAt"] = text_or_null<nlohmann::ordered_json>(account.last_tested_at);
    out["lastTestErrorCode"] = text_or_null<nlohmann::ordered_json>(account.last_test_error_code);
    out["hasSecret"] = account.has_secret;
    return out;
}

// All or nothing: one member that is not a string fails the whole map, so {"a": "x", "b": 1} gives
// an error and not a map with only "a".
TextResult<StringMap> read_string_map(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "a map"));
    StringMap out;
    for (auto const& [key, member] : value.items()) {
        if (!member.is_string())
            return std::unexpected(invalid_type_text(member, "a string"));
        out[key] = member.get<std::string>();
    }
    return out;
}

// Account id "a1" gives "provider-account:a1". The text is the lookup key of stored secrets, so
// changing the prefix would leave existing entries unreachable.
std::string provider_secret_ref(std::string_view account_id) { return "provider-account:" + std::string(account_id); }

Result<StringMap> parse_string_map_json(std::string_view text)
{
    auto parsed = parse_json_text(text);
    if (!parsed)
        return std::unexpected(AppError::serialization(parse_failure_text(parsed.error())));
    auto map = read_string_map(*parsed);
    if (!map)
        return std::unexpected(AppError::serialization(std::move(map).error()));
    return std::move(*map);
}

Result<ProviderAccount> decode_provider_account_row(storage::Row const& row)
{
    ProviderAccount account;
    // Failing to read the column is still an error; only text that does not parse as a string map
    // is tolerated below, leaving the configuration at its default.
    auto config_text = TRY(row.text("non_secret_config_json"));
    account.auth_kind = TRY(row.text("auth_kind"));
    account.id = TRY(row.text("id"));
    account.provider_id = TRY(row.text("provider_id"));
    account.display_name = TRY(row.text("display_name"));
    // A damaged configuration must not make the account unreadable.
    if (auto config = parse_string_map_json(config_text))
        account.non_secret_config = std::move(*config);
    // Any non-zero integer counts as enabled.
    account.enabled = TRY(row.integer("enabled")) != 0;
    account.verification_status = TRY(row.text("verification_status"));
    account.last_tested_at = TRY(row.optional_text("last_tested_at"));
    account.last_test_error_code = TRY(row.optional_text("last_test_error_code"));
    return account;
}

Result<ProviderSecretPayload> parse_provider_secret_payload(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document)
        return std::unexpected(AppError::serialization(parse_failure_text(document.error())));
    // A root of another type, such as [], is rejected here with an error naming the record, before
    // the reader looks for members.
    if (!document->root.is_object())
        return std::unexpected(
            AppError::serialization(invalid_type_text(document->root, "struct ProviderSecretPayload")));
    JsonRecordReader reader(document->root, json::json_pointer(), *document,
                            {.record = "ProviderSecretPayload",
                             .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    ProviderSecretPayload payload;
    // The reads hand back plain values, and a fault comes to light only in finish, so the payload
    // must not be used before that call succeeds.
    payload.version = reader.required<std::uint8_t>("version", [](json const& v, auto const&, auto const&) {
        return read_u8(v);
    });
    // The credential may be any JSON type and is kept as JSON text: {"k": 1} is held as {"k":1},
    // and the string "abc" keeps its quotes. Serializing parses that text again, so the two
    // functions must agree on this form.
    payload.credential = reader.optional<std::string>("credential", [](json const& v, auto const&, auto const&) {
        return TextResult<std::string>(v.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    payload.values = reader.defaulted<StringMap>("values", [](json const& v, auto const&, auto const&) {
        return read_string_map(v);
    });
    auto read = reader.finish(std::move(payload));
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

Result<std::string> serialize_provider_secret_payload(ProviderSecretPayload const& payload)
{
    nlohmann::ordered_json out;
    out["version"] = payload.version;
    if (payload.credential) {
        // The text is embedded as the JSON value it stands for, not as an escaped string. A
        // credential set to bare text such as abc, without JSON quotes, therefore fails here.
        auto credential = parse_json_text(*payload.credential);
        if (!credential)
            return std::unexpected(AppError::serialization(parse_failure_text(credential.error())));
        out["credential"] = std::move(*credential);
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (auto const& [key, value] : payload.values) // a map: each key once
        append_new_member(values, key, value);
    // Written even when empty, as {}, whereas an absent credential leaves its member out.
    out["values"] = std::move(values);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<LlmSecretStore> make_llm_secret_store(std::shared_ptr<platform::CredentialStore> store)
{
    return std::make_shared<CredentialLlmSecretStore>(std::move(store));
}

ProviderAccount fill_secret_presence(LlmSecretStore& store, ProviderAccount account)
{
    // Cleared first, so both early returns report no secret whatever the caller passed in. A store
    // that fails, a missing entry and an unreadable payload all end this way, without an error, so
    // false does not prove that no entry exists.
    account.has_secret = false;
    auto text = store.read_secret(provider_secret_ref(account.id));
    if (!text)
        return account;
    auto payload = parse_provider_secret_payload(*text);
    if (!payload)
        return account;
    // An entry that parses but holds nothing does not count: {"version": 1, "values": {}} gives
    // false, while {"version": 1, "values": {"k": "v"}} gives true.
    account.has_secret = payload->credential.has_value() || !payload->values.empty();
    return account;
}

} // namespace tarvex::llm::provider
