#include "config/settings_store.hpp"

// The settings store's rules. The sign-in tokens' own, and the locks' order, are the token
// protocol's (token_protocol.cpp), which a save calls at each of its steps.
// (1) settings changes only under the write lock: in a save, in a token sync that settles
//     entries start-up could not read, or through replace_device_token_in_memory; the lock is
//     held for a copy or a swap, never across a wait.
// (2) A save holds the save gate from its first step to its last, so saves run one at a time
//     and the revision compare-and-raise is atomic with respect to other saves. It never takes
//     the token protocol's keyring gate; under its gate it asks the credential store nothing
//     but the stale mark, a file of ours that a sign-out sets before its row.
// (3) The row never holds a non-empty sign-in token: the token protocol clears them in the copy
//     that a save writes (save.row_copy).

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "config/settings_cell.hpp"
#include "config/token_protocol.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"

namespace tarvex::config {

namespace {

constexpr std::string_view upsert_settings_sql =
    "INSERT INTO node_config (node_id, config, updated_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(node_id) DO UPDATE SET config = excluded.config, updated_at = datetime('now')";

constexpr std::string_view select_settings_sql = "SELECT config FROM node_config WHERE node_id = ?";

std::uint64_t next_revision(std::uint64_t current)
{
    return current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
}

} // namespace

SettingsCell::SettingsCell(Runtime& runtime_ref, storage::WriteActorHandle writer_handle, AppSettings initial)
    : runtime(runtime_ref), writer(std::move(writer_handle)), save_gate(runtime_ref), settings(std::move(initial))
{
}

AppSettings SettingsCell::read() const
{
    std::shared_lock lock(settings_mutex);
    return settings;
}

asio::awaitable<Result<void>> SettingsCell::write_row(AppSettings const& row_copy) const
{
    std::vector<json> params{json(settings_row_id), json(serialize_app_settings(row_copy))}; // (3)
    return writer.exec_raw_with_params(std::string(upsert_settings_sql), std::move(params));
}

struct SettingsStore::Impl {
    std::shared_ptr<SettingsCell> cell;
    std::shared_ptr<TokenProtocol> tokens;
};

SettingsStore::SettingsStore(Runtime& runtime, storage::WriteActorHandle const& writer,
                             std::shared_ptr<TokenStore const> credentials, AppSettings initial,
                             TokenEntries entries, std::chrono::milliseconds token_retry, PendingSignIn pending)
    : impl_(std::make_shared<Impl>())
{
    impl_->cell = std::make_shared<SettingsCell>(runtime, writer, std::move(initial));
    impl_->tokens = std::make_shared<TokenProtocol>(impl_->cell, std::move(credentials), entries, token_retry, pending);
    TokenProtocol::schedule_retry(impl_->tokens);
}

SettingsStore::~SettingsStore() = default;

AppSettings SettingsStore::read_app_settings() const { return impl_->cell->read(); }

void SettingsStore::replace_device_token_in_memory(std::optional<std::string> token,
                                                   std::optional<std::int64_t> expires_at)
{
    // Before the store is shared (start-up): the row names it as it is, so that it is never
    // staged nor written to the credential store.
    auto& cell = *impl_->cell;
    std::unique_lock lock(cell.settings_mutex); // (1)
    cell.settings.device_token = std::move(token);
    cell.settings.access_token_expires_at = expires_at;
    impl_->tokens->row_names_token_in_memory(cell.settings.device_token, expires_at);
}

asio::awaitable<void> SettingsStore::stage_sign_in(std::string access_token, std::string refresh_token)
{
    co_await TokenProtocol::stage_sign_in(impl_->tokens, std::move(access_token), std::move(refresh_token));
}

asio::awaitable<Result<AppSettings>> SettingsStore::persist_app_settings(AppSettings record)
{
    co_return co_await persist_app_settings(std::move(record), TokenWrite::awaited);
}

asio::awaitable<Result<AppSettings>> SettingsStore::persist_app_settings(AppSettings record, TokenWrite tokens)
{
    // The frame keeps the state alive even if the store is dropped while a save waits.
    auto impl = impl_;
    auto& cell = *impl->cell;
    TokenProtocol::Save save;
    {
        // (2) Take the gate; the guard frees it on every way out of this block.
        auto gate = co_await cell.save_gate.lock();
        if (!gate)
            co_return std::unexpected(AppError::internal("settings save gate closed"));

        auto current = cell.read();
        if (record.settings_revision != current.settings_revision) {
            impl->tokens->save_refused(record);
            co_return std::unexpected(AppError::validation(std::string(settings_revision_conflict_text)));
        }
        record.settings_revision = next_revision(current.settings_revision);

        save = co_await impl->tokens->begin_save(current, record);
        auto written = co_await cell.write_row(save.row_copy); // (3)
        if (!written) {
            co_await TokenProtocol::row_refused(impl->tokens, record, save);
            co_return std::unexpected(std::move(written).error());
        }

        impl->tokens->row_written(record, save);
        {
            std::unique_lock lock(cell.settings_mutex); // (1)
            cell.settings = record;
        }
        TokenProtocol::saved(impl->tokens, save);
    }
    co_await TokenProtocol::after_save(impl->tokens, save, tokens);
    co_return record;
}

void SettingsStore::write_tokens_at_exit(std::chrono::milliseconds bound)
{
    TokenProtocol::write_at_exit(impl_->tokens, bound);
}

std::shared_ptr<TokenStore const> SettingsStore::credentials() const { return impl_->tokens->credentials(); }

AppSettings merge_settings_update(AppSettings const& current, AppSettings incoming)
{
    incoming.install_id = current.install_id;
    incoming.currency = current.currency;
    incoming.tarvex_proxy_url = current.tarvex_proxy_url;
    incoming.device_token = current.device_token;
    incoming.refresh_token = current.refresh_token;
    incoming.access_token_expires_at = current.access_token_expires_at;
    incoming.auth_session_expires_at = current.auth_session_expires_at;
    incoming.user_email = current.user_email;
    incoming.user_id = current.user_id;
    return incoming;
}

AppSettings public_settings_view(AppSettings record)
{
    record.install_id.clear();
    record.device_token.reset();
    record.refresh_token.reset();
    record.user_id.reset();
    record.access_token_expires_at.reset();
    record.auth_session_expires_at.reset();
    return record;
}

asio::awaitable<Result<std::optional<std::string>>> read_stored_settings_row(storage::StorageEngine const& engine)
{
    co_return co_await engine.read<std::optional<std::string>>(
        [](storage::Connection& connection) -> Result<std::optional<std::string>> {
            std::vector<json> params{json(settings_row_id)};
            auto row = TRY(connection.query_row(select_settings_sql, params));
            if (!row)
                return std::optional<std::string>();
            return TRY(row->text("config"));
        });
}

asio::awaitable<Result<std::shared_ptr<SettingsStore>>>
load_settings_store(Runtime& runtime, storage::WriteActorHandle const& writer,
                    std::shared_ptr<TokenStore const> credentials, std::optional<std::string> stored_row)
{
    return load_settings_store(runtime, writer, std::move(credentials), std::move(stored_row),
                               std::chrono::milliseconds{});
}

asio::awaitable<Result<std::shared_ptr<SettingsStore>>>
load_settings_store(Runtime& runtime, storage::WriteActorHandle const& writer,
                    std::shared_ptr<TokenStore const> credentials, std::optional<std::string> stored_row,
                    std::chrono::milliseconds token_retry)
{
    AppSettings record;
    bool save_once = false;
    if (stored_row) {
        AppSettingsReadNotes notes;
        auto read = deserialize_app_settings(std::string_view(*stored_row), &notes);
        if (!read)
            co_return std::unexpected(AppError::config("AppSettings 解析失败: " + std::move(read).error()));
        record = std::move(*read);
        // A made-up install id lasts only once it is written back.
        save_once = notes.install_id_made;
    } else {
        record = default_app_settings();
        save_once = true;
    }

    auto const& credential_store = *credentials;
    auto settled =
        co_await run_blocking(runtime, [&record, &credential_store] { return settle_stored_tokens(credential_store, record); });
    // A row that held a token is written again so that it holds none, even when the credential
    // store refused the token and it now lives in memory only.
    save_once = save_once || settled.row_held_token;

    auto const pending = !settled.pending_left     ? PendingSignIn::absent
                         : settled.pending_is_rows ? PendingSignIn::holds_rows_pair
                                                   : PendingSignIn::left;
    auto store = std::make_shared<SettingsStore>(runtime, writer, std::move(credentials), std::move(record), settled.entries,
                                                 token_retry, pending);
    if (save_once) {
        auto saved = co_await store->persist_app_settings(store->read_app_settings());
        if (!saved)
            log::warn(config_target, "settings could not be written back at start-up",
                      {{"kind", app_error_kind_name(saved.error())},
                       {"error", log::Formatted{format_app_error(saved.error())}}});
    }
    co_return store;
}

} // namespace tarvex::config
