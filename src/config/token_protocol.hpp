#pragma once
// The sign-in tokens' protocol with the credential store: where a sign-in's pair, its renewal
// and a sign-out are kept while the settings row changes, the pair staged before its row, a pair
// held in memory while the store refuses it and its retry, and the stale mark. The settings store
// calls it at each step of a save; start-up settles what a kill left (settle_stored_tokens).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "config/token_store.hpp"
#include "core/async_mutex.hpp"

namespace tarvex::config {

inline constexpr std::string_view device_token_key = "device_token";
inline constexpr std::string_view refresh_token_key = "refresh_token";
// The credential-store entry that holds a sign-in's new pair, both tokens in one entry, while the
// sign-in is stored: until then the stored pair stays as it was (see stage_sign_in).
inline constexpr std::string_view pending_sign_in_key = "pending_sign_in";

// What the settings store knows of one sign-in token's entry in the credential store.
enum class TokenEntry : std::uint8_t {
    // It holds what the store last wrote there or read from it for the record (nothing for an
    // absent or empty token): a save that leaves the token as it is makes no call.
    agrees,
    // The look-up failed, so what it holds is not known: it is neither removed nor written over
    // until a look-up succeeds or the user signs out or in.
    unknown,
    // It may hold something else (a write failed, or the stale mark was set): the record's token
    // is written over it at the next save.
    stale,
};

struct TokenEntries {
    TokenEntry device = TokenEntry::agrees;
    TokenEntry refresh = TokenEntry::agrees;
    friend bool operator==(TokenEntries const&, TokenEntries const&) = default;
};

// Whether a save waits for the credential store to take the tokens it changed.
enum class TokenWrite : std::uint8_t { awaited, deferred };

// What start-up left of a sign-in's pending entry (pending_sign_in_key).
enum class PendingSignIn : std::uint8_t {
    absent,
    // It may be there (a removal or a look-up failed); it names no pair the row needs.
    left,
    // It holds the row's own pair, which the stored entries do not hold whole yet.
    holds_rows_pair,
};

struct SettingsCell;

// The protocol of one settings store. Its state is kept under the store's save gate; its writes
// and look-ups of the credential store's entries run in its keyring gate's turn, under no gate
// of a save.
class TokenProtocol {
public:
    // `cell` holds the record as start-up settled it; `entries` and `pending` say what start-up
    // left in the credential store. `retry_after`: how long after a refusal the store is asked
    // again (zero: only the next save, start or exit asks).
    TokenProtocol(std::shared_ptr<SettingsCell> cell, std::shared_ptr<TokenStore const> credentials,
                  TokenEntries entries, std::chrono::milliseconds retry_after, PendingSignIn pending);

    // What a save does with the tokens, settled under the save gate before its row is written.
    struct Save {
        AppSettings row_copy; // the record as its row is written: tokens cleared, the sign-in it may name
        TokenEntries entries; // what the entries hold once that row is written
        bool names = true; // the row names the record's sign-in
        bool write_tokens = false; // a token sync is to follow
        bool own_tokens = false; // and it is this save's own
        bool marked_before = true; // the stale mark was set before this save
    };

    // Under the save gate, the revision checked: the row this save writes and what it leaves to
    // the credential store. A sign-out sets the stale mark here, before its row.
    [[nodiscard]] boost::asio::awaitable<Save> begin_save(AppSettings const& current, AppSettings const& record);
    // Under the save gate: the save does not happen (its revision is stale).
    void save_refused(AppSettings const& record);
    // Under the save gate: the row could not be written; what begin_save did is undone.
    [[nodiscard]] static boost::asio::awaitable<void> row_refused(std::shared_ptr<TokenProtocol> self,
                                                                  AppSettings const& record, Save const& save);
    // Under the save gate: the row was written; memory is to take the record next.
    void row_written(AppSettings const& record, Save const& save);
    // Under the save gate, memory holding the record.
    static void saved(std::shared_ptr<TokenProtocol> const& self, Save const& save);
    // Once the save gate is left: the token sync the save asks for, awaited or not as `tokens`
    // says.
    [[nodiscard]] static boost::asio::awaitable<void> after_save(std::shared_ptr<TokenProtocol> self, Save const& save,
                                                                 TokenWrite tokens);

    // SettingsStore::stage_sign_in: in the keyring gate's turn, never a save's.
    [[nodiscard]] static boost::asio::awaitable<void>
    stage_sign_in(std::shared_ptr<TokenProtocol> self, std::string access_token, std::string refresh_token);
    // SettingsStore::write_tokens_at_exit.
    static void write_at_exit(std::shared_ptr<TokenProtocol> const& self, std::chrono::milliseconds bound);
    // Before the store is shared, under the write lock: the row names this access token and its
    // expiry as they are, so that the token is never staged nor written to the credential store.
    void row_names_token_in_memory(std::optional<std::string> const& token, std::optional<std::int64_t> expires_at);
    // Asks again later while entries are stale or unknown, or memory holds a pair the row does not
    // name; at most one retry waits at a time, and it lets go of a dropped store.
    static void schedule_retry(std::shared_ptr<TokenProtocol> const& self);

    [[nodiscard]] std::shared_ptr<TokenStore const> const& credentials() const { return credentials_; }

    using TokenPair = std::pair<std::string, std::string>; // access token, refresh token
    // A pair as the settings hold it: either token may be absent.
    using HeldPair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Why a token sync runs.
    enum class Sync : std::uint8_t;

private:
    [[nodiscard]] AppSettings row_record() const;
    [[nodiscard]] bool held() const;

    static boost::asio::awaitable<void> retry_entries(std::weak_ptr<TokenProtocol> weak);
    static boost::asio::awaitable<void> sync(std::shared_ptr<TokenProtocol> self, Sync reason);
    static boost::asio::awaitable<bool> stage_pair(std::shared_ptr<TokenProtocol> self, TokenPair pair, Sync reason);
    static boost::asio::awaitable<bool> name_staged_pair(std::shared_ptr<TokenProtocol> self);
    static boost::asio::awaitable<void> write_entries(std::shared_ptr<TokenProtocol> self, Sync reason,
                                                      bool remove_pending);

    std::shared_ptr<SettingsCell> cell_;
    std::shared_ptr<TokenStore const> credentials_;
    AsyncMutex keyring_gate_;
    AppSettings row_fields_;
    HeldPair row_pair_;
    TokenEntries entries_;
    std::optional<TokenPair> staged_;
    bool pending_entry_ = false;
    std::chrono::milliseconds retry_after_;
    std::atomic<bool> retry_waiting_{false};
};

// One write of a token sync for a token a save changed or whose entry is stale: an absent or
// empty token removes the key's entry and is left as it is; any other token is stored under the
// key and made absent in the copy, whether the credential store took it or not (a refusal is
// logged, never the token). True when the entry now says what the record says.
bool store_auth_token(TokenStore const& credentials, std::optional<std::string>& token, std::string_view key);

// Start-up's token step, before the store exists. A sign-in's pending pair that names the
// record's user and the record's access-token expiry is the record's: it is taken, written to
// the stored entries and then removed (kept while they do not hold it whole); any other pending
// pair is removed. Otherwise the
// credential store's tokens replace the record's only when no stale mark is set and the stored
// access token's subject is the record's user; otherwise the stored entries are removed and the
// record's state stands. A token found in the record itself is moved to the credential store.
// When the look-up fails, nothing is removed or moved: the entries are unknown and a token of
// the row stays there.
struct SettledTokens {
    bool row_held_token = false; // a token was moved out of the row: it must be written again
    TokenEntries entries;
    bool pending_left = false; // a pending pair could not be removed
    bool pending_is_rows = false; // and it is the record's, not yet whole in the stored entries
};
SettledTokens settle_stored_tokens(TokenStore const& credentials, AppSettings& record);

} // namespace tarvex::config
