#pragma once
// SettingsStore: the one settings store of the program. It holds the live AppSettings, hands
// every reader a copy, and saves changes as the row "__app__" of node_config through the write
// actor, with an optimistic revision check. The two sign-in tokens never reach the row: a save
// moves them into the system credential store and keeps them in memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "config/token_protocol.hpp"
#include "config/token_store.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class StorageEngine;
class WriteActorHandle;
} // namespace tarvex::storage

namespace tarvex::config {

inline constexpr std::string_view settings_row_id = "__app__";
inline constexpr std::string_view settings_revision_conflict_text = "settings_revision_conflict";
class SettingsStore {
public:
    // The record is taken as it stands; start-up settles its tokens first (load_settings_store)
    // and says what their entries hold. With a `token_retry`, entries that a save left stale
    // (the store refused a sign-in's tokens) or that start-up left unknown (its look-up failed)
    // are tried again that long after, and again until the store takes them: the tokens are
    // written, or the stored ones taken as start-up would take them. Zero: only the next save or
    // start tries.
    // `pending`: what start-up left of a sign-in's pending entry.
    SettingsStore(Runtime& runtime, storage::WriteActorHandle const& writer,
                  std::shared_ptr<TokenStore const> credentials, AppSettings initial,
                  TokenEntries entries = {}, std::chrono::milliseconds token_retry = {},
                  PendingSignIn pending = PendingSignIn::absent);
    ~SettingsStore();
    SettingsStore(SettingsStore const&) = delete;
    SettingsStore& operator=(SettingsStore const&) = delete;

    // A full copy of the current record, tokens included. Never fails.
    [[nodiscard]] AppSettings read_app_settings() const;

    // Saves the record if it carries the current revision; gives it as saved (revision raised by
    // one, saturating; tokens included). Saves run one at a time. A failure leaves the record,
    // the row and the credential store as they were. Only a token the save changes, or one whose
    // entry is stale, reaches the credential store, after the row and outside the saves' gate: a
    // save that changed a token waits for that write, no other save does. A sign-out (the
    // record's user gone) removes entries whose state is unknown.
    // A new pair (a sign-in, a renewal) is in memory at once, but the row names it (its user, its
    // access-token expiry and the rest of the sign-in's fields) only once the pair is staged in
    // the credential store: until then the row keeps the sign-in whose pair the store holds, so
    // that a start after a kill signs in with the old pair or the new one, never with none. (A
    // row that names nobody has no sign-in to keep and names the new one at once.) A store that
    // refuses the pair leaves it in memory; it is staged and named by the row when the store
    // answers again (token_retry, the next save, the exit). A sign-out marks the stored entries
    // stale before its row, so that nothing they still hold comes back.
    [[nodiscard]] boost::asio::awaitable<Result<AppSettings>> persist_app_settings(AppSettings record);
    // Before a sign-in's save: puts the new pair in the credential store as one entry of its own
    // (pending_sign_in_key) beside the stored pair, so that the save that then carries exactly
    // this pair writes its row at once: a start takes the pending pair once the row names it,
    // whatever the stored entries hold, and keeps the stored sign-in before. The save's token
    // sync writes the pair to the stored entries and only then removes the pending one. A store
    // that refuses the pair leaves the save to hold the row back as above. Runs in the credential
    // store's turn, never under a save's.
    [[nodiscard]] boost::asio::awaitable<void> stage_sign_in(std::string access_token, std::string refresh_token);

    // The same save for a caller that holds a lock of its own which other work takes (a session
    // renewal): it gives the record once it is in memory; the row and the credential store take
    // the tokens it changed afterwards, or at exit, and the save does not wait for them.
    [[nodiscard]] boost::asio::awaitable<Result<AppSettings>> persist_app_settings(AppSettings record,
                                                                                   TokenWrite tokens);

    // At exit: entries a save left stale (the store refused a sign-in's tokens, or rested), and a
    // pair the row does not name yet, are written once more, even while the store rests after a
    // silent call, waiting at most `bound`. Asks nothing when nothing is left to write.
    void write_tokens_at_exit(std::chrono::milliseconds bound);

    // The program's one access to the sign-in tokens' credential store.
    [[nodiscard]] std::shared_ptr<TokenStore const> credentials() const;

    // For the start-up sequence only: replaces the in-memory access token, and its expiry time
    // with it, without saving. A token handed in from outside (the release smoke run's) has no
    // session to renew it from: its expiry says it is fresh, so no renewal is attempted. It
    // never reaches the credential store.
    void replace_device_token_in_memory(std::optional<std::string> token,
                                        std::optional<std::int64_t> expires_at = std::nullopt);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The record that save_settings saves: the incoming one, with the fields that only the program
// sets taken from the current record.
[[nodiscard]] AppSettings merge_settings_update(AppSettings const& current, AppSettings incoming);

// The record as the front-end sees it: no tokens, no user id, no expiry times, no install id.
[[nodiscard]] AppSettings public_settings_view(AppSettings record);

// The stored row's text, read on the database's read side; none when there is no row.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>>
read_stored_settings_row(storage::StorageEngine const& engine);

// Start-up: reads the stored row (none: the initial record), settles the two tokens with the
// credential store, builds the store and saves once when the row must change (a token or a
// made-up install id to persist, or no row yet). A row that cannot be read fails; a failure of
// that one save is logged and start-up goes on.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<SettingsStore>>>
load_settings_store(Runtime& runtime, storage::WriteActorHandle const& writer,
                    std::shared_ptr<TokenStore const> credentials, std::optional<std::string> stored_row,
                    std::chrono::milliseconds token_retry);
// The same without retries (a coroutine takes no defaulted argument).
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<SettingsStore>>>
load_settings_store(Runtime& runtime, storage::WriteActorHandle const& writer,
                    std::shared_ptr<TokenStore const> credentials, std::optional<std::string> stored_row);

} // namespace tarvex::config
