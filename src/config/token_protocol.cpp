// The sign-in tokens' protocol with the credential store. Its rules:
// (1) Locks, taken in this order, each released before the next wait unless said here:
//       keyring gate (keyring_gate_): the credential store's turn; held by a token sync from its
//         first step to its last, and by a sign-in's staging, so that one of them at a time
//         writes the entries;
//       save gate (the settings store's): row_fields_, row_pair_, entries_, staged_,
//         pending_entry_ and every write of the row; a save holds it throughout, a token sync
//         takes it only to copy the record and the entries, to settle what its calls did and to
//         write the row that names a pair it staged (3c);
//       read/write lock (the settings store's): the record in memory, held for a copy or a swap.
//     A save never takes the keyring gate.
// (2) The row never holds a non-empty sign-in token: a save clears them in the copy that is
//     written. The one exception is a token that the row held while the entries are unknown (4):
//     it stays in the row until a look-up can settle it, rather than living in memory only.
// (3) Every change of the sign-in pair (a sign-in, a renewal, with a store that answers, refuses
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
//     pair the store holds (row_fields_, row_pair_); a refusal stops the change at its step and
//     the retry (5), the next save or the exit (6) goes on from there. A row that names nobody
//     names a new sign-in before (b), since a kill then leaves a start signed out, as before the
//     sign-in; (d) still waits for (b), as it does for every whole pair. A sign-out needs no pair:
//     it sets the stale mark, its row is written at once and the entries are removed after it;
//     a start reads no marked entries, so what they still hold never comes back, not even for
//     the same user signing in again. No sign-in or renewal sets the mark, and it is cleared (3e)
//     only once the entries agree with the row.
// (4) A failed look-up says nothing of the entries: they are unknown, and nothing removes or
//     writes over them on its account. Only a change of a token (a sign-in, a renewal, a
//     sign-out) or a stale entry leads to a credential store call, so a store that does not
//     answer costs a settings save nothing and start-up its one look-up.
// (5) The entries are written by a token sync, one at a time under the keyring gate: after a
//     save that changed a token (the save waits for it, outside the save gate), the retry
//     later while entries are stale, both unknown after start-up's look-up or the row does not
//     name the pair in memory (3), and at exit. A deferred save (TokenWrite::deferred) starts
//     its sync and does not wait for it. A stale entry gets the token of the pair the row
//     names; unknown ones are looked up and settled as start-up
//     settles them. What a sync did counts only for a token that no save changed meanwhile. At
//     most one retry waits at a time; it holds the protocol weakly, so a dropped store ends it.
// (6) At exit what the store has not taken is written once more, even while the store rests
//     after a silent call, within the exit's bound: a normal quit never drops a sign-in the user
//     saw succeed.
// (7) No credential store call runs under the save gate or the read/write lock: a store that
//     does not answer holds only the one that asked it, never a settings save or read.
// (8) row_fields_, row_pair_, staged_ and pending_entry_ change only under the save gate. Only a
//     token sync, under the keyring gate too, stages a pair or writes the row that names a held
//     one; a save may only forget a staged pair that no row will name.

#include "config/token_protocol.hpp"

#include <future>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "config/settings_cell.hpp"
#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"

namespace tarvex::config {

// Why a token sync runs (5): a save's refusal is logged, a retry's is not, and only the exit's
// asks a resting store (6).
enum class TokenProtocol::Sync : std::uint8_t { after_save, retry, at_exit };

namespace {

// Absent and empty tokens are the same: neither reaches the credential store.
bool same_token(std::optional<std::string> const& left, std::optional<std::string> const& right)
{
    auto text = [](std::optional<std::string> const& token) { return token ? std::string_view(*token) : std::string_view(); };
    return text(left) == text(right);
}

bool has_user(AppSettings const& record) { return record.user_id && !record.user_id->empty(); }

using TokenPair = TokenProtocol::TokenPair;
using HeldPair = TokenProtocol::HeldPair;
using Sync = TokenProtocol::Sync;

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

// (3) The fields a row names its sign-in by, taken as one: the user and the access-token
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

// (3) Whether a save's row may name the record's sign-in at once: nothing waits for the store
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

// (4) One token's step of a save, on the copy about to be written; gives what its entry holds
// afterwards. `before` is the token of the pair the row names now. A changed token, or one
// whose entry is stale, is written by the token sync that follows the save.
TokenEntry save_token(std::optional<std::string> const& before, std::optional<std::string>& token, TokenEntry entry)
{
    if (entry == TokenEntry::stale || !same_token(before, token)) {
        if (token && !token->empty())
            token.reset(); // (2)
        return TokenEntry::stale;
    }
    // Unchanged. An entry that agrees holds the token already; an unknown one is left alone, and
    // a token that only the row held stays in the row until a look-up can settle it.
    if (entry == TokenEntry::agrees && token && !token->empty())
        token.reset(); // (2)
    return entry;
}

bool any_stale(TokenEntries entries) { return entries.device == TokenEntry::stale || entries.refresh == TokenEntry::stale; }

bool both_agree(TokenEntries entries)
{
    return entries.device == TokenEntry::agrees && entries.refresh == TokenEntry::agrees;
}

// (5) Whether a retry can still change what the entries hold.
bool needs_token_retry(TokenEntries entries)
{
    return entries.device == TokenEntry::stale || entries.refresh == TokenEntry::stale ||
           (entries.device == TokenEntry::unknown && entries.refresh == TokenEntry::unknown);
}

// A token sync runs at most this many rounds of staging and naming: a pair that changes again
// while one is staged is taken up by the next round, or by the next sync.
constexpr int max_staging_rounds = 3;

} // namespace

TokenProtocol::TokenProtocol(std::shared_ptr<SettingsCell> cell, std::shared_ptr<TokenStore const> credentials,
                             TokenEntries entries, std::chrono::milliseconds retry_after, PendingSignIn pending)
    : cell_(std::move(cell)),
      credentials_(std::move(credentials)),
      keyring_gate_(cell_->runtime),
      row_fields_(cell_->settings),
      row_pair_(pair_of(cell_->settings)),
      entries_(entries),
      pending_entry_(pending != PendingSignIn::absent),
      retry_after_(retry_after)
{
    if (pending == PendingSignIn::holds_rows_pair && whole_pair(cell_->settings))
        staged_ = TokenPair{*cell_->settings.device_token, *cell_->settings.refresh_token};
}

// (3) Under the save gate: the record as the row names its sign-in.
AppSettings TokenProtocol::row_record() const { return with_sign_in(cell_->read(), row_fields_, row_pair_); }

// (3) Under the save gate: whether memory holds a sign-in that the row does not name yet.
bool TokenProtocol::held() const
{
    auto const record = cell_->read();
    return !same_sign_in(record, row_fields_) || !same_pair(pair_of(record), row_pair_);
}

void TokenProtocol::row_names_token_in_memory(std::optional<std::string> const& token,
                                              std::optional<std::int64_t> expires_at)
{
    row_pair_.first = token;
    row_fields_.access_token_expires_at = expires_at;
}

asio::awaitable<TokenProtocol::Save> TokenProtocol::begin_save(AppSettings const& current, AppSettings const& record)
{
    Save save;
    // (3) The row names this record's sign-in now, or keeps the one whose pair the store holds
    // until the sync has staged the new pair.
    save.names = row_may_name(record, row_fields_, row_pair_, staged_);
    save.row_copy = save.names ? record : with_sign_in(record, row_fields_, row_pair_);
    // (3), (4) A token that this save changes leaves its entry stale until the sync that follows
    // writes it; a sign-out removes what a failed look-up left unknown.
    save.entries = entries_;
    auto const& credentials = *credentials_;
    bool const signs_out = has_user(row_fields_) && !has_user(save.row_copy);
    if (signs_out) {
        for (auto* entry : {&save.entries.device, &save.entries.refresh})
            if (*entry == TokenEntry::unknown)
                *entry = TokenEntry::stale;
        // (3) Before the row: what the entries still hold is no start's to take.
        save.marked_before = co_await run_blocking(cell_->runtime, [&credentials] {
            bool const was = credentials.stale_mark_set();
            credentials.set_stale_mark(true);
            return was;
        });
    }
    save.entries.device = save_token(row_pair_.first, save.row_copy.device_token, save.entries.device);
    save.entries.refresh = save_token(row_pair_.second, save.row_copy.refresh_token, save.entries.refresh);
    save.write_tokens = any_stale(save.entries) || !save.names;
    save.own_tokens = (save.entries.device == TokenEntry::stale && entries_.device != TokenEntry::stale) ||
                      (save.entries.refresh == TokenEntry::stale && entries_.refresh != TokenEntry::stale) ||
                      !same_token(current.device_token, record.device_token) ||
                      !same_token(current.refresh_token, record.refresh_token);
    co_return save;
}

// (8) A staged pair whose save does not happen names no row: its pending entry may go.
void TokenProtocol::save_refused(AppSettings const& record)
{
    if (carries(record, staged_) && !stages(staged_, row_pair_))
        staged_.reset();
}

asio::awaitable<void> TokenProtocol::row_refused(std::shared_ptr<TokenProtocol> self, AppSettings const& record,
                                                 Save const& save)
{
    self->save_refused(record);
    if (!save.marked_before) {
        // The row still names the user whose pair the entries hold.
        auto const& credentials = *self->credentials_;
        co_await run_blocking(self->cell_->runtime, [&credentials] {
            credentials.set_stale_mark(false);
            return true;
        });
    }
    schedule_retry(self); // (5)
}

void TokenProtocol::row_written(AppSettings const& record, Save const& save)
{
    entries_ = save.entries;
    if (save.names) {
        // A pair staged for another save names no row now.
        if (!carries(record, staged_))
            staged_.reset();
        row_fields_ = record;
        row_pair_ = pair_of(record);
    }
}

void TokenProtocol::saved(std::shared_ptr<TokenProtocol> const& self, Save const& save)
{
    if (!save.write_tokens)
        schedule_retry(self); // (5)
}

asio::awaitable<void> TokenProtocol::after_save(std::shared_ptr<TokenProtocol> self, Save const& save,
                                                TokenWrite tokens)
{
    // (5), (7) A save's tokens reach the store after its gate is left: a store that does not
    // answer holds this save, no other, and a deferred save not even this one (6 writes what is
    // left at exit). Entries an earlier save left stale are written too, by a sync this save does
    // not wait for.
    if (save.own_tokens && tokens == TokenWrite::awaited)
        co_await sync(std::move(self), Sync::after_save);
    else if (save.own_tokens)
        asio::co_spawn(self->cell_->runtime.io(), sync(self, Sync::after_save), asio::detached);
    else if (save.write_tokens)
        asio::co_spawn(self->cell_->runtime.io(), sync(self, Sync::retry), asio::detached);
}

asio::awaitable<void> TokenProtocol::stage_sign_in(std::shared_ptr<TokenProtocol> self, std::string access_token,
                                                   std::string refresh_token)
{
    auto keyring = co_await self->keyring_gate_.lock(); // (1), (7): the store's turn, no save's
    if (!keyring)
        co_return;
    // A refusal is logged by the save's own sync, which stages again.
    (void)co_await stage_pair(self, TokenPair{std::move(access_token), std::move(refresh_token)}, Sync::retry);
}

void TokenProtocol::write_at_exit(std::shared_ptr<TokenProtocol> const& self, std::chrono::milliseconds bound)
{
    auto done = asio::co_spawn(self->cell_->runtime.io(), sync(self, Sync::at_exit), asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready)
        log::warn(config_target, "the credential store did not take the sign-in tokens within the exit's bound",
                  {{"bound_ms", bound.count()}});
}

namespace {

// One retry of the entries, on the blocking pool: what they hold afterwards, and the tokens the
// record takes when unknown entries were settled (none otherwise).
struct TokenRetryOutcome {
    TokenEntries entries;
    std::optional<HeldPair> tokens;
    bool pending_left = true; // (3) the pending entry may still be there
};

// `remove_pending`: the pending entry may go once both entries agree (3e).
TokenRetryOutcome retry_entries_once(TokenStore const& credentials, AppSettings record, TokenEntries entries,
                                     Sync reason, bool remove_pending);

} // namespace

void TokenProtocol::schedule_retry(std::shared_ptr<TokenProtocol> const& self)
{
    if (self->retry_after_.count() <= 0 || !(needs_token_retry(self->entries_) || self->held()) ||
        self->retry_waiting_.exchange(true))
        return;
    asio::co_spawn(self->cell_->runtime.io(), retry_entries(self), asio::detached);
}

asio::awaitable<void> TokenProtocol::retry_entries(std::weak_ptr<TokenProtocol> weak)
{
    std::chrono::milliseconds wait{};
    {
        auto self = weak.lock();
        if (!self)
            co_return;
        wait = self->retry_after_;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (waited || !self)
        co_return;
    self->retry_waiting_.store(false);
    co_await sync(std::move(self), Sync::retry);
}

asio::awaitable<bool> TokenProtocol::stage_pair(std::shared_ptr<TokenProtocol> self, TokenPair pair, Sync reason)
{
    auto const& credentials = *self->credentials_;
    bool finish_first = false;
    {
        auto gate = co_await self->cell_->save_gate.lock(); // (1) a copy, no call
        if (!gate)
            co_return false;
        finish_first = stages(self->staged_, self->row_pair_) && !both_agree(self->entries_);
    }
    if (finish_first) {
        // (3a) The pending entry is the row's pair's only whole copy: the stored entries take it
        // before anything writes over it.
        co_await write_entries(self, reason, false);
        auto gate = co_await self->cell_->save_gate.lock();
        if (!gate || (stages(self->staged_, self->row_pair_) && !both_agree(self->entries_)))
            co_return false;
    }
    auto const text = pending_pair_text(pair);
    auto refusal = co_await run_blocking(self->cell_->runtime, [&credentials, &text] {
        auto stored = credentials.store(pending_sign_in_key, text);
        return stored ? std::string() : stored.error().message();
    });
    bool const stored = refusal.empty();
    if (!stored && reason == Sync::after_save)
        log::warn(config_target,
                  "sign-in tokens kept in memory only until the credential store takes them; the settings keep "
                  "the sign-in it holds",
                  {{"account", pending_sign_in_key}, {"error", refusal}});
    auto gate = co_await self->cell_->save_gate.lock();
    if (!gate)
        co_return false;
    self->pending_entry_ = true; // a refused write may still have landed
    if (stored)
        self->staged_ = std::move(pair);
    else
        self->staged_.reset();
    co_return stored;
}

asio::awaitable<bool> TokenProtocol::name_staged_pair(std::shared_ptr<TokenProtocol> self)
{
    auto gate = co_await self->cell_->save_gate.lock();
    if (!gate)
        co_return false;
    auto const record = self->cell_->read();
    if (!self->held() || !carries(record, self->staged_))
        co_return true; // a save has moved on meanwhile: its pair is the next round's
    auto row_copy = record;
    auto entries = self->entries_;
    entries.device = save_token(self->row_pair_.first, row_copy.device_token, entries.device);
    entries.refresh = save_token(self->row_pair_.second, row_copy.refresh_token, entries.refresh);
    auto written = co_await self->cell_->write_row(row_copy);
    if (!written) {
        log::warn(config_target, "the settings row could not take the staged sign-in; it keeps the stored one",
                  {{"error", log::Formatted{format_app_error(written.error())}}});
        co_return false;
    }
    self->entries_ = entries;
    self->row_fields_ = record;
    self->row_pair_ = pair_of(record);
    co_return true;
}

asio::awaitable<void> TokenProtocol::write_entries(std::shared_ptr<TokenProtocol> self, Sync reason,
                                                 bool remove_pending)
{
    AppSettings record;
    TokenEntries entries;
    {
        auto gate = co_await self->cell_->save_gate.lock(); // (1) a copy, no call
        if (!gate)
            co_return;
        record = self->row_record();
        entries = self->entries_;
        // (3e) Only once the row names what the entries are to hold, and never while a staged
        // pair still waits for its save's row.
        remove_pending = remove_pending && self->pending_entry_ && !self->held() &&
                         (!self->staged_ || stages(self->staged_, self->row_pair_));
    }
    bool const wanted = reason == Sync::at_exit ? any_stale(entries) : needs_token_retry(entries);
    if (!wanted)
        co_return;
    auto const& credentials = *self->credentials_;
    // (7) The calls run with no gate of a save held. The lambda only refers to this frame,
    // which waits for it (g++ 12 mishandles owning captures here).
    auto outcome = co_await run_blocking(self->cell_->runtime, [&credentials, &record, entries, reason, remove_pending] {
        return retry_entries_once(credentials, record, entries, reason, remove_pending);
    });

    auto gate = co_await self->cell_->save_gate.lock();
    if (!gate)
        co_return;
    bool const device_kept = same_token(self->row_pair_.first, record.device_token);
    bool const refresh_kept = same_token(self->row_pair_.second, record.refresh_token);
    auto settled = self->entries_;
    if (outcome.tokens) {
        // Settled as start-up settles them, only while no save changed the entries, the pair or
        // the user. Memory takes them only where it holds the row's pair: a newer one waits to
        // be staged.
        if (self->entries_ == entries && device_kept && refresh_kept && self->row_fields_.user_id == record.user_id) {
            bool const memory_is_rows = !self->held();
            settled = outcome.entries;
            self->row_pair_ = *outcome.tokens;
            if (memory_is_rows) {
                std::unique_lock lock(self->cell_->settings_mutex); // (1)
                self->cell_->settings.device_token = std::move(outcome.tokens->first);
                self->cell_->settings.refresh_token = std::move(outcome.tokens->second);
            }
        }
    } else {
        // A token a save changed meanwhile stays stale: that save's own sync comes next.
        if (entries.device == TokenEntry::stale && settled.device == TokenEntry::stale && device_kept)
            settled.device = outcome.entries.device;
        if (entries.refresh == TokenEntry::stale && settled.refresh == TokenEntry::stale && refresh_kept)
            settled.refresh = outcome.entries.refresh;
    }
    self->entries_ = settled;
    if (remove_pending && !outcome.pending_left) {
        self->pending_entry_ = false;
        self->staged_.reset();
    }
}

asio::awaitable<void> TokenProtocol::sync(std::shared_ptr<TokenProtocol> self, Sync reason)
{
    if (reason == Sync::at_exit) {
        // (6) A look before the credential store's turn, which a call that never answers may
        // hold: with nothing the store refused, the quit waits for nothing.
        auto gate = co_await self->cell_->save_gate.lock();
        if (!gate || !(any_stale(self->entries_) || self->held()))
            co_return;
    }
    auto keyring = co_await self->keyring_gate_.lock();
    if (!keyring)
        co_return;
    if (reason == Sync::at_exit)
        self->credentials_->ask_again(); // (6)

    // (3b, 3c) A pair in memory that the row does not name yet is staged, then named.
    for (int round = 0; round < max_staging_rounds; ++round) {
        std::optional<TokenPair> held;
        {
            auto gate = co_await self->cell_->save_gate.lock(); // (1) a copy, no call
            if (!gate)
                co_return;
            auto const record = self->cell_->read();
            if (self->held() && whole_pair(record))
                held = TokenPair{*record.device_token, *record.refresh_token};
        }
        if (!held)
            break;
        auto staged = co_await stage_pair(self, std::move(*held), reason);
        if (!staged)
            break;
        auto named = co_await name_staged_pair(self);
        if (!named)
            break;
    }
    // (3d) The entries take a whole pair one token at a time, so only while the pending entry
    // holds it: a row that named nobody took its sign-in before the pair was staged.
    std::optional<TokenPair> uncovered;
    {
        auto gate = co_await self->cell_->save_gate.lock(); // (1) a copy, no call
        if (!gate)
            co_return;
        auto const& pair = self->row_pair_;
        if (whole(pair) && any_stale(self->entries_) && !stages(self->staged_, pair))
            uncovered = TokenPair{*pair.first, *pair.second};
    }
    bool const covered = !uncovered || co_await stage_pair(self, std::move(*uncovered), reason);
    // (3d, 3e)
    if (covered)
        co_await write_entries(self, reason, true);

    auto gate = co_await self->cell_->save_gate.lock();
    if (!gate)
        co_return;
    bool const settled = !needs_token_retry(self->entries_) && !self->held();
    if (reason == Sync::retry && settled)
        log::info(config_target, "sign-in tokens settled with the credential store once it answered again");
    if (reason == Sync::at_exit && (any_stale(self->entries_) || self->held()))
        log::warn(config_target, "sign-in tokens could not be written to the credential store at exit");
    if (reason != Sync::at_exit)
        schedule_retry(self);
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
    token.reset(); // (2)
    return stored.has_value();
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
        credentials.set_stale_mark(true); // (3)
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

// (3) Whether a pending pair's access token names the row: its user and its expiry, which the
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

// (3) Entries marked stale are never read: a sign-out or a sign-in that could not reach the
// credential store would otherwise be undone by a start. The pending entry names its own row
// (3) and is read all the same. All in one request: a store that does not answer costs one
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
// it is still to come (3).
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
            // (3) The row's sign-in, stored whole before its row: it goes to the stored entries,
            // and the pending one goes once they hold it.
            record.device_token = pair->first;
            record.refresh_token = pair->second;
            auto const access = credentials.store(device_token_key, pair->first);
            auto const refresh = credentials.store(refresh_token_key, pair->second);
            settled.entries = {access ? TokenEntry::agrees : TokenEntry::stale,
                               refresh ? TokenEntry::agrees : TokenEntry::stale};
            // (3e) The pending entry stays the pair's whole copy until both entries hold it; a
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

// (5) A stale entry gets the record's token; entries both unknown are looked up and settled. A
// refusal is logged for a save's own sync only: a retry's or the exit's repeats it.
TokenRetryOutcome retry_entries_once(TokenStore const& credentials, AppSettings record, TokenEntries entries,
                                     Sync reason, bool remove_pending)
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
        if (reason == Sync::after_save)
            return store_auth_token(credentials, token, key) ? TokenEntry::agrees : TokenEntry::stale;
        auto written = token && !token->empty() ? credentials.store(key, *token) : credentials.remove(key);
        return written ? TokenEntry::agrees : TokenEntry::stale;
    };
    if (entries.device == TokenEntry::stale)
        entries.device = write(record.device_token, device_token_key);
    if (entries.refresh == TokenEntry::stale)
        entries.refresh = write(record.refresh_token, refresh_token_key);
    // (3e) Once the stored entries hold the row's pair whole: the mark goes first, the pending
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
        // (4) Nothing is known of the entries: they stay as they are, and so does the row.
        log::info(config_target, "stored sign-in tokens could not be read; they are left as they are",
                  {{"error", stored.error().message()}});
        // A pending pair may be there too: the retry that reads the entries settles it (3).
        return SettledTokens{false, {TokenEntry::unknown, TokenEntry::unknown}, true};
    }
    return settle_found_tokens(credentials, record, std::move(*stored), PendingEntry::Settle);
}

} // namespace tarvex::config
