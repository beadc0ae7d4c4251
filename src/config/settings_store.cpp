#include "config/settings_store.hpp"

// The settings store's rules:
// (1) settings_ changes only under the write lock, in a save, in a token sync's last step (7) or
//     through replace_device_token_in_memory; the lock is held for a copy or a swap, never
//     across a wait.
// (2) A save holds the save gate from its first step to its last, so saves run one at a time
//     and the revision compare-and-raise is atomic with respect to other saves.
// (3) Lock order: the keyring gate, then the save gate, then the read or write lock (released
//     at once). A save never takes the keyring gate; a token sync takes the save gate only to
//     copy the record and the entries, to settle what its calls did and to write the row that
//     names a pair it staged (5c).
// (4) The row never holds a non-empty sign-in token: a save clears them in the copy that is
//     written. The one exception is a token that the row held while the entries are unknown (6):
//     it stays in the row until a look-up can settle it, rather than living in memory only.
// (5) Every change of the sign-in pair (a sign-in, a renewal, with a store that answers, refuses
//     or answers late) leaves the old pair or the new one for a start to take, whatever step a
//     kill cuts. A start takes the pending pair when it names the row (the row's user and
//     access-token expiry), else the stored pair when its access token names the row's user.
//     So the steps run in this order, each only once the one before it succeeded:
//       a. the stored entries hold the row's pair whole (an earlier change is finished first,
//          since its pending entry may be its only whole copy);
//       b. the new pair is written as the one pending entry;
//       c. the row takes the new sign-in's fields, which name the pending pair;
//       d. the stored entries take the new pair, one after the other;
//       e. the stale mark is cleared, then the pending entry is removed.
//     Until (b) the new pair is in memory only and the row keeps the fields of the sign-in whose
//     pair the store holds (row_fields, row_pair); a refusal stops the change at its step and
//     the retry (7), the next save or the exit (8) goes on from there. A row that names nobody
//     names a new sign-in before (b), since a kill then leaves a start signed out, as before the
//     sign-in; (d) still waits for (b), as it does for every whole pair. A sign-out needs no pair:
//     it sets the stale mark, its row is written at once and the entries are removed after it;
//     a start reads no marked entries, so what they still hold never comes back, not even for
//     the same user signing in again. No sign-in or renewal sets the mark, and it is cleared (5e)
//     only once the entries agree with the row.
// (6) A failed look-up says nothing of the entries: they are unknown, and nothing removes or
//     writes over them on its account. Only a change of a token (a sign-in, a renewal, a
//     sign-out) or a stale entry leads to a credential store call, so a store that does not
//     answer costs a settings save nothing and start-up its one look-up.
// (7) The entries are written by a token sync, one at a time under the keyring gate: after a
//     save that changed a token (the save waits for it, outside the save gate), token_retry
//     later while entries are stale, both unknown after start-up's look-up or the row does not
//     name the pair in memory (5), and at exit. A deferred save (TokenWrite::deferred) starts
//     its sync and does not wait for it. A stale entry gets the token of the pair the row
//     names; unknown ones are looked up and settled as start-up
//     settles them. What a sync did counts only for a token that no save changed meanwhile. At
//     most one retry waits at a time; it holds the state weakly, so a dropped store ends it.
// (8) At exit what the store has not taken is written once more, even while the store rests
//     after a silent call, within the exit's bound: a normal quit never drops a sign-in the user
//     saw succeed.
// (9) No credential store call runs under the save gate or the read/write lock: a store that
//     does not answer holds only the one that asked it, never a settings save or read.
// (10) row_fields, row_pair, staged and pending_entry change only under the save gate. Only a
//     token sync, under the keyring gate too, stages a pair or writes the row that names a held
//     one; a save may only forget a staged pair that no row will name.

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"

namespace tarvex::config {

namespace {

constexpr std::string_view config_target = "tarvex::config";

constexpr std::string_view upsert_settings_sql =
    "INSERT INTO node_config (node_id, config, updated_at) VALUES (?, ?, datetime('now')) "
    "ON CONFLICT(node_id) DO UPDATE SET config = excluded.config, updated_at = datetime('now')";

constexpr std::string_view select_settings_sql = "SELECT config FROM node_config WHERE node_id = ?";

// Absent and empty tokens are the same: neither reaches the credential store.
bool same_token(std::optional<std::string> const& left, std::optional<std::string> const& right)
{
    auto text = [](std::optional<std::string> const& token) { return token ? std::string_view(*token) : std::string_view(); };
    return text(left) == text(right);
}

std::uint64_t next_revision(std::uint64_t current)
{
    return current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
}

bool has_user(AppSettings const& record) { return record.user_id && !record.user_id->empty(); }

using TokenPair = std::pair<std::string, std::string>; // access token, refresh token
// A pair as the settings hold it: either token may be absent.
using HeldPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

HeldPair pair_of(AppSettings const& record) { return {record.device_token, record.refresh_token}; }

bool same_pair(HeldPair const& left, HeldPair const& right)
{
    return same_token(left.first, right.first) && same_token(left.second, right.second);
}

// Whether a pair is one a start could take: both tokens.
bool whole(HeldPair const& pair)
{
    return pair.first && !pair.first->empty() && pair.second && !pair.second->empty();
}

bool whole_pair(AppSettings const& record) { return whole(pair_of(record)); }

// Whether the record carries exactly the staged pair.
bool carries(AppSettings const& record, std::optional<TokenPair> const& staged)
{
    return staged && !staged->first.empty() && same_token(record.device_token, staged->first) &&
           same_token(record.refresh_token, staged->second);
}

bool stages(std::optional<TokenPair> const& staged, HeldPair const& pair)
{
    return staged && same_pair(HeldPair(staged->first, staged->second), pair);
}

// (5) The fields a row names its sign-in by, taken as one: the user and the access-token
// expiry decide what a start takes, and the rest belong to that same user.
template <class Record>
auto sign_in_of(Record& record)
{
    return std::tie(record.access_token_expires_at, record.auth_session_expires_at, record.user_email, record.user_id,
                    record.display_name, record.display_name_confirmed_at);
}

bool same_sign_in(AppSettings const& left, AppSettings const& right) { return sign_in_of(left) == sign_in_of(right); }

// The record as the row names its sign-in: the sign-in fields of `fields` and this pair.
AppSettings with_sign_in(AppSettings record, AppSettings const& fields, HeldPair const& pair)
{
    sign_in_of(record) = sign_in_of(fields);
    record.device_token = pair.first;
    record.refresh_token = pair.second;
    return record;
}

// (5) Whether a save's row may name the record's sign-in at once: nothing waits for the store
// when nobody is signed in now or in the row, when the pair is the one the row names already or
// was staged, or when it is no pair a start could take.
bool row_may_name(AppSettings const& record, AppSettings const& row_fields, HeldPair const& row_pair,
                  std::optional<TokenPair> const& staged)
{
    return !has_user(record) || !has_user(row_fields) || same_pair(pair_of(record), row_pair) ||
           carries(record, staged) || !whole_pair(record);
}

// The pending entry's text: both tokens in one entry, so that one write stores the pair whole.
std::string pending_pair_text(TokenPair const& pair)
{
    return json{{std::string(device_token_key), pair.first}, {std::string(refresh_token_key), pair.second}}.dump();
}

std::optional<TokenPair> read_pending_pair(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto access = parsed->find(device_token_key);
    auto refresh = parsed->find(refresh_token_key);
    if (access == parsed->end() || refresh == parsed->end() || !access->is_string() || !refresh->is_string() ||
        access->get_ref<std::string const&>().empty() || refresh->get_ref<std::string const&>().empty())
        return std::nullopt;
    return TokenPair{access->get<std::string>(), refresh->get<std::string>()};
}

// (6) One token's step of a save, on the copy about to be written; gives what its entry holds
// afterwards. `before` is the token of the pair the row names now. A changed token, or one
// whose entry is stale, is written by the token sync that follows the save.
TokenEntry save_token(std::optional<std::string> const& before, std::optional<std::string>& token, TokenEntry entry)
{
    if (entry == TokenEntry::stale || !same_token(before, token)) {
        if (token && !token->empty())
            token.reset(); // (4)
        return TokenEntry::stale;
    }
    // Unchanged. An entry that agrees holds the token already; an unknown one is left alone, and
    // a token that only the row held stays in the row until a look-up can settle it.
    if (entry == TokenEntry::agrees && token && !token->empty())
        token.reset(); // (4)
    return entry;
}

bool any_stale(TokenEntries entries) { return entries.device == TokenEntry::stale || entries.refresh == TokenEntry::stale; }

bool both_agree(TokenEntries entries)
{
    return entries.device == TokenEntry::agrees && entries.refresh == TokenEntry::agrees;
}

// (7) Whether a retry can still change what the entries hold.
bool needs_token_retry(TokenEntries entries)
{
    return entries.device == TokenEntry::stale || entries.refresh == TokenEntry::stale ||
           (entries.device == TokenEntry::unknown && entries.refresh == TokenEntry::unknown);
}

// The row's text for a record whose tokens were cleared as (4) says.
std::vector<json> row_params(AppSettings const& row_copy)
{
    return {json(settings_row_id), json(serialize_app_settings(row_copy))};
}

// A token sync runs at most this many rounds of staging and naming: a pair that changes again
// while one is staged is taken up by the next round, or by the next sync.
constexpr int max_staging_rounds = 3;

} // namespace

namespace {

// Why a token sync runs (7): a save's refusal is logged, a retry's is not, and only the exit's
// asks a resting store (8).
enum class TokenSync : std::uint8_t { after_save, retry, at_exit };

} // namespace

struct SettingsStore::Impl {
    Impl(Runtime& runtime_ref, storage::WriteActorHandle writer_handle,
         std::shared_ptr<TokenStore const> credential_store, AppSettings initial, TokenEntries initial_entries,
         std::chrono::milliseconds retry_after, PendingSignIn pending)
        : runtime(runtime_ref),
          writer(std::move(writer_handle)),
          credentials(std::move(credential_store)),
          save_gate(runtime_ref),
          keyring_gate(runtime_ref),
          settings(std::move(initial)),
          row_fields(settings),
          row_pair(pair_of(settings)),
          entries(initial_entries),
          pending_entry(pending != PendingSignIn::absent),
          token_retry(retry_after)
    {
        if (pending == PendingSignIn::holds_rows_pair && whole_pair(settings))
            staged = TokenPair{*settings.device_token, *settings.refresh_token};
    }

    AppSettings read() const
    {
        std::shared_lock lock(settings_mutex);
        return settings;
    }

    // (5) Under the save gate: the record as the row names its sign-in.
    AppSettings row_record() const { return with_sign_in(read(), row_fields, row_pair); }

    // (5) Under the save gate: whether memory holds a sign-in that the row does not name yet.
    bool held() const
    {
        auto const record = read();
        return !same_sign_in(record, row_fields) || !same_pair(pair_of(record), row_pair);
    }

    Runtime& runtime;
    storage::WriteActorHandle writer;
    std::shared_ptr<TokenStore const> credentials;
    AsyncMutex save_gate;
    AsyncMutex keyring_gate; // (3), (7) token syncs only
    mutable std::shared_mutex settings_mutex;
    AppSettings settings;
    // (5), (10) The sign-in the row names, and the pair that goes with it: what the stored
    // entries are to hold.
    AppSettings row_fields; // only its sign-in fields count (sign_in_of)
    HeldPair row_pair;
    // (6) What the stored entries hold, against row_pair. Read and changed only by a save or a
    // token sync, under the save gate.
    TokenEntries entries;
    // (10) The pair the pending entry is known to hold, and whether one may be there at all.
    std::optional<TokenPair> staged;
    bool pending_entry = false;
    std::chrono::milliseconds token_retry; // (7) zero: none
    std::atomic<bool> retry_waiting{false};

    // (7) Under the save gate, or before the store is shared.
    static void schedule_token_retry(std::shared_ptr<Impl> const& impl);
    static asio::awaitable<void> retry_token_entries(std::weak_ptr<Impl> weak);
    static asio::awaitable<void> sync_tokens(std::shared_ptr<Impl> impl, TokenSync reason);
    // (5a, 5b) Under the keyring gate: true once the pending entry holds the pair.
    static asio::awaitable<bool> stage_pair(std::shared_ptr<Impl> impl, TokenPair pair, TokenSync reason);
    // (5c) Under the keyring gate: the row names the staged pair in memory, if memory still holds
    // it; false when the row could not be written.
    static asio::awaitable<bool> name_staged_pair(std::shared_ptr<Impl> impl);
    // (5d, 5e) Under the keyring gate: the stored entries take the pair the row names.
    static asio::awaitable<void> write_entries(std::shared_ptr<Impl> impl, TokenSync reason, bool remove_pending);
};

namespace {

// One retry of the entries, on the blocking pool: what they hold afterwards, and the tokens the
// record takes when unknown entries were settled (none otherwise).
struct TokenRetryOutcome {
    TokenEntries entries;
    std::optional<HeldPair> tokens;
    bool pending_left = true; // (5) the pending entry may still be there
};

// `remove_pending`: the pending entry may go once both entries agree (5e).
TokenRetryOutcome retry_entries_once(TokenStore const& credentials, AppSettings record, TokenEntries entries,
                                     TokenSync reason, bool remove_pending);

} // namespace

void SettingsStore::Impl::schedule_token_retry(std::shared_ptr<Impl> const& impl)
{
    if (impl->token_retry.count() <= 0 || !(needs_token_retry(impl->entries) || impl->held()) ||
        impl->retry_waiting.exchange(true))
        return;
    asio::co_spawn(impl->runtime.io(), retry_token_entries(impl), asio::detached);
}

asio::awaitable<void> SettingsStore::Impl::retry_token_entries(std::weak_ptr<Impl> weak)
{
    std::chrono::milliseconds wait{};
    {
        auto impl = weak.lock();
        if (!impl)
            co_return;
        wait = impl->token_retry;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto impl = weak.lock();
    if (waited || !impl)
        co_return;
    impl->retry_waiting.store(false);
    co_await sync_tokens(std::move(impl), TokenSync::retry);
}

asio::awaitable<bool> SettingsStore::Impl::stage_pair(std::shared_ptr<Impl> impl, TokenPair pair, TokenSync reason)
{
    auto const& credentials = *impl->credentials;
    bool finish_first = false;
    {
        auto gate = co_await impl->save_gate.lock(); // (3) a copy, no call
        if (!gate)
            co_return false;
        finish_first = stages(impl->staged, impl->row_pair) && !both_agree(impl->entries);
    }
    if (finish_first) {
        // (5a) The pending entry is the row's pair's only whole copy: the stored entries take it
        // before anything writes over it.
        co_await write_entries(impl, reason, false);
        auto gate = co_await impl->save_gate.lock();
        if (!gate || (stages(impl->staged, impl->row_pair) && !both_agree(impl->entries)))
            co_return false;
    }
    auto const text = pending_pair_text(pair);
    auto refusal = co_await run_blocking(impl->runtime, [&credentials, &text] {
        auto stored = credentials.store(pending_sign_in_key, text);
        return stored ? std::string() : stored.error().message();
    });
    bool const stored = refusal.empty();
    if (!stored && reason == TokenSync::after_save)
        log::warn(config_target,
                  "sign-in tokens kept in memory only until the credential store takes them; the settings keep "
                  "the sign-in it holds",
                  {{"account", pending_sign_in_key}, {"error", refusal}});
    auto gate = co_await impl->save_gate.lock();
    if (!gate)
        co_return false;
    impl->pending_entry = true; // a refused write may still have landed
    if (stored)
        impl->staged = std::move(pair);
    else
        impl->staged.reset();
    co_return stored;
}

asio::awaitable<bool> SettingsStore::Impl::name_staged_pair(std::shared_ptr<Impl> impl)
{
    auto gate = co_await impl->save_gate.lock();
    if (!gate)
        co_return false;
    auto const record = impl->read();
    if (!impl->held() || !carries(record, impl->staged))
        co_return true; // a save has moved on meanwhile: its pair is the next round's
    auto row_copy = record;
    auto entries = impl->entries;
    entries.device = save_token(impl->row_pair.first, row_copy.device_token, entries.device);
    entries.refresh = save_token(impl->row_pair.second, row_copy.refresh_token, entries.refresh);
    auto written = co_await impl->writer.exec_raw_with_params(std::string(upsert_settings_sql), row_params(row_copy));
    if (!written) {
        log::warn(config_target, "the settings row could not take the staged sign-in; it keeps the stored one",
                  {{"error", log::Formatted{format_app_error(written.error())}}});
        co_return false;
    }
    impl->entries = entries;
    impl->row_fields = record;
    impl->row_pair = pair_of(record);
    co_return true;
}

asio::awaitable<void> SettingsStore::Impl::write_entries(std::shared_ptr<Impl> impl, TokenSync reason,
                                                          bool remove_pending)
{
    AppSettings record;
    TokenEntries entries;
    {
        auto gate = co_await impl->save_gate.lock(); // (3) a copy, no call
        if (!gate)
            co_return;
        record = impl->row_record();
        entries = impl->entries;
        // (5e) Only once the row names what the entries are to hold, and never while a staged
        // pair still waits for its save's row.
        remove_pending = remove_pending && impl->pending_entry && !impl->held() &&
                         (!impl->staged || stages(impl->staged, impl->row_pair));
    }
    bool const wanted = reason == TokenSync::at_exit ? any_stale(entries) : needs_token_retry(entries);
    if (!wanted)
        co_return;
    auto const& credentials = *impl->credentials;
    // (9) The calls run with no gate of a save held. The lambda only refers to this frame,
    // which waits for it (g++ 12 mishandles owning captures here).
    auto outcome = co_await run_blocking(impl->runtime, [&credentials, &record, entries, reason, remove_pending] {
        return retry_entries_once(credentials, record, entries, reason, remove_pending);
    });

    auto gate = co_await impl->save_gate.lock();
    if (!gate)
        co_return;
    bool const device_kept = same_token(impl->row_pair.first, record.device_token);
    bool const refresh_kept = same_token(impl->row_pair.second, record.refresh_token);
    auto settled = impl->entries;
    if (outcome.tokens) {
        // Settled as start-up settles them, only while no save changed the entries, the pair or
        // the user. Memory takes them only where it holds the row's pair: a newer one waits to
        // be staged.
        if (impl->entries == entries && device_kept && refresh_kept && impl->row_fields.user_id == record.user_id) {
            bool const memory_is_rows = !impl->held();
            settled = outcome.entries;
            impl->row_pair = *outcome.tokens;
            if (memory_is_rows) {
                std::unique_lock lock(impl->settings_mutex); // (1)
                impl->settings.device_token = std::move(outcome.tokens->first);
                impl->settings.refresh_token = std::move(outcome.tokens->second);
            }
        }
    } else {
        // A token a save changed meanwhile stays stale: that save's own sync comes next.
        if (entries.device == TokenEntry::stale && settled.device == TokenEntry::stale && device_kept)
            settled.device = outcome.entries.device;
        if (entries.refresh == TokenEntry::stale && settled.refresh == TokenEntry::stale && refresh_kept)
            settled.refresh = outcome.entries.refresh;
    }
    impl->entries = settled;
    if (remove_pending && !outcome.pending_left) {
        impl->pending_entry = false;
        impl->staged.reset();
    }
}

asio::awaitable<void> SettingsStore::Impl::sync_tokens(std::shared_ptr<Impl> impl, TokenSync reason)
{
    if (reason == TokenSync::at_exit) {
        // (8) A look before the credential store's turn, which a call that never answers may
        // hold: with nothing the store refused, the quit waits for nothing.
        auto gate = co_await impl->save_gate.lock();
        if (!gate || !(any_stale(impl->entries) || impl->held()))
            co_return;
    }
    auto keyring = co_await impl->keyring_gate.lock();
    if (!keyring)
        co_return;
    if (reason == TokenSync::at_exit)
        impl->credentials->ask_again(); // (8)

    // (5b, 5c) A pair in memory that the row does not name yet is staged, then named.
    for (int round = 0; round < max_staging_rounds; ++round) {
        std::optional<TokenPair> held;
        {
            auto gate = co_await impl->save_gate.lock(); // (3) a copy, no call
            if (!gate)
                co_return;
            auto const record = impl->read();
            if (impl->held() && whole_pair(record))
                held = TokenPair{*record.device_token, *record.refresh_token};
        }
        if (!held)
            break;
        auto staged = co_await stage_pair(impl, std::move(*held), reason);
        if (!staged)
            break;
        auto named = co_await name_staged_pair(impl);
        if (!named)
            break;
    }
    // (5d) The entries take a whole pair one token at a time, so only while the pending entry
    // holds it: a row that named nobody took its sign-in before the pair was staged.
    std::optional<TokenPair> uncovered;
    {
        auto gate = co_await impl->save_gate.lock(); // (3) a copy, no call
        if (!gate)
            co_return;
        auto const& pair = impl->row_pair;
        if (whole(pair) && any_stale(impl->entries) && !stages(impl->staged, pair))
            uncovered = TokenPair{*pair.first, *pair.second};
    }
    bool const covered = !uncovered || co_await stage_pair(impl, std::move(*uncovered), reason);
    // (5d, 5e)
    if (covered)
        co_await write_entries(impl, reason, true);

    auto gate = co_await impl->save_gate.lock();
    if (!gate)
        co_return;
    bool const settled = !needs_token_retry(impl->entries) && !impl->held();
    if (reason == TokenSync::retry && settled)
        log::info(config_target, "sign-in tokens settled with the credential store once it answered again");
    if (reason == TokenSync::at_exit && (any_stale(impl->entries) || impl->held()))
        log::warn(config_target, "sign-in tokens could not be written to the credential store at exit");
    if (reason != TokenSync::at_exit)
        schedule_token_retry(impl);
}

SettingsStore::SettingsStore(Runtime& runtime, storage::WriteActorHandle const& writer,
                             std::shared_ptr<TokenStore const> credentials, AppSettings initial,
                             TokenEntries entries, std::chrono::milliseconds token_retry, PendingSignIn pending)
    : impl_(std::make_shared<Impl>(runtime, writer, std::move(credentials), std::move(initial), entries, token_retry,
                                   pending))
{
    Impl::schedule_token_retry(impl_);
}

SettingsStore::~SettingsStore() = default;

AppSettings SettingsStore::read_app_settings() const { return impl_->read(); }

void SettingsStore::replace_device_token_in_memory(std::optional<std::string> token,
                                                   std::optional<std::int64_t> expires_at)
{
    // Before the store is shared (start-up): the row names it as it is, so that it is never
    // staged nor written to the credential store.
    std::unique_lock lock(impl_->settings_mutex); // (1)
    impl_->settings.device_token = std::move(token);
    impl_->settings.access_token_expires_at = expires_at;
    impl_->row_pair.first = impl_->settings.device_token;
    impl_->row_fields.access_token_expires_at = expires_at;
}

asio::awaitable<void> SettingsStore::stage_sign_in(std::string access_token, std::string refresh_token)
{
    auto impl = impl_;
    auto keyring = co_await impl->keyring_gate.lock(); // (3), (9): the store's turn, no save's
    if (!keyring)
        co_return;
    // A refusal is logged by the save's own sync, which stages again.
    (void)co_await Impl::stage_pair(impl, TokenPair{std::move(access_token), std::move(refresh_token)},
                                    TokenSync::retry);
}

asio::awaitable<Result<AppSettings>> SettingsStore::persist_app_settings(AppSettings record)
{
    co_return co_await persist_app_settings(std::move(record), TokenWrite::awaited);
}

asio::awaitable<Result<AppSettings>> SettingsStore::persist_app_settings(AppSettings record, TokenWrite tokens)
{
    // The frame keeps the state alive even if the store is dropped while a save waits.
    auto impl = impl_;
    bool write_tokens = false;
    bool own_tokens = false;
    {
        // (2) Take the gate; the guard frees it on every way out of this block.
        auto gate = co_await impl->save_gate.lock();
        if (!gate)
            co_return std::unexpected(AppError::internal("settings save gate closed"));

        // A staged pair whose save does not happen names no row: its pending entry may go.
        auto const forget_staged = [&impl, &record] {
            if (carries(record, impl->staged) && !stages(impl->staged, impl->row_pair))
                impl->staged.reset();
        };
        auto current = impl->read(); // (3)
        if (record.settings_revision != current.settings_revision) {
            forget_staged();
            co_return std::unexpected(AppError::validation(std::string(settings_revision_conflict_text)));
        }
        record.settings_revision = next_revision(current.settings_revision);

        // (5) The row names this record's sign-in now, or keeps the one whose pair the store
        // holds until the sync has staged the new pair.
        bool const names = row_may_name(record, impl->row_fields, impl->row_pair, impl->staged);
        auto row_copy = names ? record : with_sign_in(record, impl->row_fields, impl->row_pair);
        // (5), (6) A token that this save changes leaves its entry stale until the sync below
        // writes it; a sign-out removes what a failed look-up left unknown.
        auto entries = impl->entries;
        auto const& credentials = *impl->credentials;
        bool const signs_out = has_user(impl->row_fields) && !has_user(row_copy);
        bool marked_before = true;
        if (signs_out) {
            for (auto* entry : {&entries.device, &entries.refresh})
                if (*entry == TokenEntry::unknown)
                    *entry = TokenEntry::stale;
            // (5) Before the row: what the entries still hold is no start's to take.
            marked_before = co_await run_blocking(impl->runtime, [&credentials] {
                bool const was = credentials.stale_mark_set();
                credentials.set_stale_mark(true);
                return was;
            });
        }
        entries.device = save_token(impl->row_pair.first, row_copy.device_token, entries.device);
        entries.refresh = save_token(impl->row_pair.second, row_copy.refresh_token, entries.refresh);
        write_tokens = any_stale(entries) || !names;
        own_tokens = (entries.device == TokenEntry::stale && impl->entries.device != TokenEntry::stale) ||
                     (entries.refresh == TokenEntry::stale && impl->entries.refresh != TokenEntry::stale) ||
                     !same_token(current.device_token, record.device_token) ||
                     !same_token(current.refresh_token, record.refresh_token);

        auto written =
            co_await impl->writer.exec_raw_with_params(std::string(upsert_settings_sql), row_params(row_copy)); // (4)
        if (!written) {
            forget_staged();
            if (!marked_before) {
                // The row still names the user whose pair the entries hold.
                co_await run_blocking(impl->runtime, [&credentials] {
                    credentials.set_stale_mark(false);
                    return true;
                });
            }
            Impl::schedule_token_retry(impl); // (7)
            co_return std::unexpected(std::move(written).error());
        }

        impl->entries = entries;
        if (names) {
            // A pair staged for another save names no row now.
            if (!carries(record, impl->staged))
                impl->staged.reset();
            impl->row_fields = record;
            impl->row_pair = pair_of(record);
        }
        {
            std::unique_lock lock(impl->settings_mutex); // (1), (3)
            impl->settings = record;
        }
        if (!write_tokens)
            Impl::schedule_token_retry(impl); // (7)
    }
    // (7), (9) The save's tokens reach the store after the gate is left: a store that does not
    // answer holds this save, no other, and a deferred save not even this one (8 writes what is
    // left at exit). Entries an earlier save left stale are written too, by a sync this save does
    // not wait for.
    if (own_tokens && tokens == TokenWrite::awaited)
        co_await Impl::sync_tokens(impl, TokenSync::after_save);
    else if (own_tokens)
        asio::co_spawn(impl->runtime.io(), Impl::sync_tokens(impl, TokenSync::after_save), asio::detached);
    else if (write_tokens)
        asio::co_spawn(impl->runtime.io(), Impl::sync_tokens(impl, TokenSync::retry), asio::detached);
    co_return record;
}

void SettingsStore::write_tokens_at_exit(std::chrono::milliseconds bound)
{
    auto done = asio::co_spawn(impl_->runtime.io(), Impl::sync_tokens(impl_, TokenSync::at_exit), asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready)
        log::warn(config_target, "the credential store did not take the sign-in tokens within the exit's bound",
                  {{"bound_ms", bound.count()}});
}

bool store_auth_token(TokenStore const& credentials, std::optional<std::string>& token,
                      std::string_view key)
{
    if (!token || token->empty()) {
        // Silent: without a Secret Service every save of a signed-out record would warn. The
        // caller marks the entries stale when it matters.
        return credentials.remove(key).has_value();
    }
    auto stored = credentials.store(key, *token);
    if (!stored) {
        log::warn(config_target, "sign-in token kept in memory only: the credential store refused it",
                  {{"account", key}, {"error", stored.error().message()}});
    }
    token.reset(); // (4)
    return stored.has_value();
}

std::shared_ptr<TokenStore const> SettingsStore::credentials() const { return impl_->credentials; }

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

// Moves a token found in the row into the credential store; gives what its entry holds then
// (`otherwise` when the row holds no token).
TokenEntry move_row_token(TokenStore const& credentials, std::optional<std::string> const& token,
                          std::string_view key, TokenEntry otherwise)
{
    if (!token || token->empty())
        return otherwise;
    if (auto moved = credentials.store(key, *token); !moved) {
        log::warn(config_target, "sign-in token found in the settings row could not be moved to the credential store",
                  {{"account", key}, {"error", moved.error().message()}});
        credentials.set_stale_mark(true); // (5)
        return TokenEntry::stale;
    }
    return TokenEntry::agrees;
}

// Whether stored tokens belong to the row: its user signed in, and the stored access token
// names that user as its subject.
bool stored_tokens_belong_to(TokenStore const& credentials, config::AppSettings const& record,
                             std::optional<std::string> const& stored_access)
{
    if (!stored_access || !has_user(record))
        return false;
    return credentials.token_subject(*stored_access) == *record.user_id;
}

// (5) Whether a pending pair's access token names the row: its user and its expiry, which the
// row was written with only once the pair was stored.
bool pending_pair_names_row(TokenStore const& credentials, AppSettings const& record, std::string_view access)
{
    return has_user(record) && record.access_token_expires_at && credentials.token_subject(access) == *record.user_id &&
           credentials.token_expiry(access) == *record.access_token_expires_at;
}

// What a look-up found: whether the entries were marked stale, and the texts read.
struct FoundTokens {
    bool marked = false;
    std::map<std::string, std::string, std::less<>> stored;
};

// (5) Entries marked stale are never read: a sign-out or a sign-in that could not reach the
// credential store would otherwise be undone by a start. The pending entry names its own row
// (5) and is read all the same. All in one request: a store that does not answer costs one
// wait, not two.
Result<FoundTokens> look_up_tokens(TokenStore const& credentials)
{
    bool const marked = credentials.stale_mark_set();
    std::string_view const keys[] = {device_token_key, refresh_token_key, pending_sign_in_key};
    auto stored = credentials.lookup_many(marked ? std::span(keys).last(1) : std::span(keys));
    if (!stored)
        return std::unexpected(std::move(stored).error());
    return FoundTokens{marked, std::move(*stored)};
}

// Whether a settle may take or remove the pending entry: not while a sign-in's save that staged
// it is still to come (5).
enum class PendingEntry : std::uint8_t { Settle, Leave };

SettledTokens settle_found_tokens(TokenStore const& credentials, AppSettings& record, FoundTokens found,
                                  PendingEntry pending_entry)
{
    bool device_in_row = record.device_token && !record.device_token->empty();
    bool refresh_in_row = record.refresh_token && !record.refresh_token->empty();
    bool const marked = found.marked;
    auto& stored = found.stored;
    SettledTokens settled{device_in_row || refresh_in_row, {}};

    if (auto pending = stored.find(pending_sign_in_key); pending != stored.end()) {
        auto const pair = read_pending_pair(pending->second);
        if (pending_entry == PendingEntry::Leave) {
            settled.pending_left = true;
        } else if (pair && pending_pair_names_row(credentials, record, pair->first)) {
            // (5) The row's sign-in, stored whole before its row: it goes to the stored entries,
            // and the pending one goes once they hold it.
            record.device_token = pair->first;
            record.refresh_token = pair->second;
            auto const access = credentials.store(device_token_key, pair->first);
            auto const refresh = credentials.store(refresh_token_key, pair->second);
            settled.entries = {access ? TokenEntry::agrees : TokenEntry::stale,
                               refresh ? TokenEntry::agrees : TokenEntry::stale};
            // (5e) The pending entry stays the pair's whole copy until both entries hold it; a
            // mark goes before it, since a start does not read marked entries.
            bool const whole = access && refresh;
            settled.pending_is_rows = !whole;
            if (whole)
                credentials.set_stale_mark(false);
            settled.pending_left = !whole || !credentials.remove(pending_sign_in_key);
            return settled;
        } else {
            // A sign-in whose row was never written, or one the row has left behind.
            settled.pending_left = !credentials.remove(pending_sign_in_key).has_value();
        }
    }
    std::optional<std::string> stored_access;
    std::optional<std::string> stored_refresh;
    if (auto entry = stored.find(device_token_key); entry != stored.end())
        stored_access = std::move(entry->second);
    if (auto entry = stored.find(refresh_token_key); entry != stored.end())
        stored_refresh = std::move(entry->second);

    if (stored_tokens_belong_to(credentials, record, stored_access)) {
        record.device_token = std::move(stored_access);
        if (stored_refresh)
            record.refresh_token = std::move(stored_refresh);
        else
            settled.entries.refresh = move_row_token(credentials, record.refresh_token, refresh_token_key, TokenEntry::agrees);
        return settled;
    }

    if (marked || stored_access || stored_refresh) {
        // Another user's tokens, or tokens of a session that ended: they go, and the row's
        // state stands.
        auto removed_access = credentials.remove(device_token_key);
        auto removed_refresh = credentials.remove(refresh_token_key);
        bool removed = removed_access.has_value() && removed_refresh.has_value();
        settled.entries = {removed_access ? TokenEntry::agrees : TokenEntry::stale,
                           removed_refresh ? TokenEntry::agrees : TokenEntry::stale};
        credentials.set_stale_mark(!removed);
        log::info(config_target, "stored sign-in tokens that do not belong to the settings were dropped",
                  {{"marked_stale", marked}, {"removed", removed}});
    }
    settled.entries.device = move_row_token(credentials, record.device_token, device_token_key, settled.entries.device);
    settled.entries.refresh = move_row_token(credentials, record.refresh_token, refresh_token_key, settled.entries.refresh);
    return settled;
}

// (7) A stale entry gets the record's token; entries both unknown are looked up and settled. A
// refusal is logged for a save's own sync only: a retry's or the exit's repeats it.
TokenRetryOutcome retry_entries_once(TokenStore const& credentials, AppSettings record, TokenEntries entries,
                                     TokenSync reason, bool remove_pending)
{
    if (entries.device == TokenEntry::unknown && entries.refresh == TokenEntry::unknown) {
        auto stored = look_up_tokens(credentials);
        if (!stored)
            return {entries, std::nullopt, true};
        auto settled = settle_found_tokens(credentials, record, std::move(*stored),
                                           remove_pending ? PendingEntry::Settle : PendingEntry::Leave);
        return {settled.entries, HeldPair(std::move(record.device_token), std::move(record.refresh_token)),
                settled.pending_left};
    }
    auto const write = [&credentials, reason](std::optional<std::string> token, std::string_view key) {
        if (reason == TokenSync::after_save)
            return store_auth_token(credentials, token, key) ? TokenEntry::agrees : TokenEntry::stale;
        auto written = token && !token->empty() ? credentials.store(key, *token) : credentials.remove(key);
        return written ? TokenEntry::agrees : TokenEntry::stale;
    };
    if (entries.device == TokenEntry::stale)
        entries.device = write(record.device_token, device_token_key);
    if (entries.refresh == TokenEntry::stale)
        entries.refresh = write(record.refresh_token, refresh_token_key);
    // (5e) Once the stored entries hold the row's pair whole: the mark goes first, the pending
    // entry after it.
    bool pending_left = true;
    if (both_agree(entries)) {
        credentials.set_stale_mark(false);
        if (remove_pending)
            pending_left = !credentials.remove(pending_sign_in_key).has_value();
    }
    return {entries, std::nullopt, pending_left};
}

} // namespace

SettledTokens settle_stored_tokens(TokenStore const& credentials, AppSettings& record)
{
    auto stored = look_up_tokens(credentials);
    if (!stored) {
        // (6) Nothing is known of the entries: they stay as they are, and so does the row.
        log::info(config_target, "stored sign-in tokens could not be read; they are left as they are",
                  {{"error", stored.error().message()}});
        // A pending pair may be there too: the retry that reads the entries settles it (5).
        return SettledTokens{false, {TokenEntry::unknown, TokenEntry::unknown}, true};
    }
    return settle_found_tokens(credentials, record, std::move(*stored), PendingEntry::Settle);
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
