#include "config/settings_store.hpp"

// The settings store's rules:
// (1) settings_ changes only under the write lock, in step 9 of a save or through
//     replace_device_token_in_memory; the lock is held for a copy or a swap, never across a wait.
// (2) A save holds the save gate from its first step to its last, so saves run one at a time
//     and the revision compare-and-raise is atomic with respect to other saves.
// (3) Lock order within a save: the save gate, then the read lock (released at once), later the
//     write lock (released at once). Nothing else takes the save gate.
// (4) The row never holds a non-empty sign-in token: store_auth_token clears them in the copy
//     that is written, whatever the credential store answers.

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "auth/auth_credential_store.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "storage/storage.hpp"

namespace tarvex::config {

namespace {

constexpr std::string_view config_target = "tarvex::config";

constexpr std::string_view upsert_settings_sql =
    "INSERT INTO node_config (node_id, config, updated_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(node_id) DO UPDATE SET config = excluded.config, updated_at = datetime('now')";

constexpr std::string_view select_settings_sql = "SELECT config FROM node_config WHERE node_id = ?";

// A one-slot channel used as an awaitable mutex: sending takes the slot (waiting, suspended,
// while another save holds it) and receiving frees it.
using SaveGate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::uint64_t next_revision(std::uint64_t current)
{
    return current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
}

} // namespace

struct SettingsStore::Impl {
    Impl(Runtime& runtime_ref, storage::WriteActorHandle writer_handle,
         std::shared_ptr<auth::AuthCredentialStore const> credential_store, AppSettings initial)
        : runtime(runtime_ref),
          writer(std::move(writer_handle)),
          credentials(std::move(credential_store)),
          save_gate(runtime_ref.io().get_executor(), 1),
          settings(std::move(initial))
    {
    }

    AppSettings read() const
    {
        std::shared_lock lock(settings_mutex);
        return settings;
    }

    Runtime& runtime;
    storage::WriteActorHandle writer;
    std::shared_ptr<auth::AuthCredentialStore const> credentials;
    SaveGate save_gate;
    mutable std::shared_mutex settings_mutex;
    AppSettings settings;
};

SettingsStore::SettingsStore(Runtime& runtime, storage::WriteActorHandle const& writer,
                             std::shared_ptr<auth::AuthCredentialStore const> credentials, AppSettings initial)
    : impl_(std::make_shared<Impl>(runtime, writer, std::move(credentials), std::move(initial)))
{
}

SettingsStore::~SettingsStore() = default;

AppSettings SettingsStore::read_app_settings() const { return impl_->read(); }

void SettingsStore::replace_device_token_in_memory(std::optional<std::string> token)
{
    std::unique_lock lock(impl_->settings_mutex); // (1)
    impl_->settings.device_token = std::move(token);
}

asio::awaitable<Result<AppSettings>> SettingsStore::persist_app_settings(AppSettings record)
{
    // The frame keeps the state alive even if the store is dropped while a save waits.
    auto impl = impl_;

    // (2) Take the gate; it is freed on every way out of this coroutine.
    auto [gate_error] = co_await impl->save_gate.async_send(boost::system::error_code{},
                                                            asio::as_tuple(asio::use_awaitable));
    if (gate_error)
        co_return std::unexpected(AppError::internal("settings save gate closed"));
    ScopeGuard free_gate([&impl] { impl->save_gate.try_receive([](boost::system::error_code) {}); });

    auto current = impl->read(); // (3)
    if (record.settings_revision != current.settings_revision)
        co_return std::unexpected(AppError::validation(std::string(settings_revision_conflict_text)));
    record.settings_revision = next_revision(current.settings_revision);

    // The credential store answers over D-Bus: keep that off the runtime's threads. The lambda
    // only refers to this frame, which waits for it (g++ 12 mishandles owning captures here).
    auto row_copy = record;
    auto const& credentials = *impl->credentials;
    co_await run_blocking(impl->runtime, [&row_copy, &credentials] {
        store_auth_token(credentials, row_copy.device_token, device_token_key);
        store_auth_token(credentials, row_copy.refresh_token, refresh_token_key);
        return true;
    });
    auto row_text = serialize_app_settings(row_copy); // (4)

    std::vector<json> params{json(settings_row_id), json(std::move(row_text))};
    auto written = co_await impl->writer.exec_raw_with_params(std::string(upsert_settings_sql), std::move(params));
    if (!written)
        co_return std::unexpected(std::move(written).error());

    {
        std::unique_lock lock(impl->settings_mutex); // (1), (3)
        impl->settings = record;
    }
    co_return record;
}

void store_auth_token(auth::AuthCredentialStore const& credentials, std::optional<std::string>& token,
                      std::string_view key)
{
    if (!token || token->empty()) {
        credentials.remove(key);
        return;
    }
    auto stored = credentials.store(key, *token);
    if (!stored) {
        log::warn(config_target, "sign-in token kept in memory only: the credential store refused it",
                  {{"account", key}, {"error", stored.error().message()}});
    }
    token.reset(); // (4)
}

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

namespace {

// Settles one token before the store exists: the credential store's non-empty value wins; a
// token found only in the row is moved to the credential store. True when the row held one.
bool settle_token(auth::AuthCredentialStore const& credentials, std::optional<std::string>& token,
                  std::string_view key)
{
    bool row_holds_token = token && !token->empty();
    if (auto stored = credentials.lookup(key)) {
        token = std::move(*stored);
    } else if (row_holds_token) {
        if (auto moved = credentials.store(key, *token); !moved)
            log::warn(config_target, "sign-in token found in the settings row could not be moved to the credential store",
                      {{"account", key}, {"error", moved.error().message()}});
    }
    return row_holds_token;
}

} // namespace

asio::awaitable<Result<std::shared_ptr<SettingsStore>>>
load_settings_store(Runtime& runtime, storage::WriteActorHandle const& writer,
                    std::shared_ptr<auth::AuthCredentialStore const> credentials, std::optional<std::string> stored_row)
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
    bool row_held_token = co_await run_blocking(runtime, [&record, &credential_store] {
        bool device_in_row = settle_token(credential_store, record.device_token, device_token_key);
        bool refresh_in_row = settle_token(credential_store, record.refresh_token, refresh_token_key);
        return device_in_row || refresh_in_row;
    });
    // A row that held a token is written again so that it holds none, even when the credential
    // store refused the token and it now lives in memory only.
    save_once = save_once || row_held_token;

    auto store = std::make_shared<SettingsStore>(runtime, writer, std::move(credentials), std::move(record));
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
