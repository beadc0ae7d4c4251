#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "support/fake_cloud.hpp"
#include "config/module.hpp"
#include "config/settings_store.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/eventually.hpp"
#include "settings_fixture.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::config {
namespace {

using testing::run;
namespace asio = boost::asio;

class SettingsStoreTest : public testing::SettingsTest {};

AppSettings signed_in_record()
{
    auto record = default_app_settings();
    record.device_token = "access-token-value";
    record.refresh_token = "refresh-token-value";
    record.access_token_expires_at = 1'900'000'000;
    record.user_id = "user-1";
    return record;
}

TEST_F(SettingsStoreTest, SaveRaisesTheRevisionOnceAndRefusesAStaleOne)
{
    auto store = make_store(default_app_settings());
    auto record = store->read_app_settings();
    record.locale = "en-US";

    auto saved = run(runtime, store->persist_app_settings(record));
    ASSERT_TRUE(saved) << format_app_error(saved.error());
    EXPECT_EQ(saved->settings_revision, 1u);
    EXPECT_EQ(store->read_app_settings(), *saved);
    EXPECT_EQ(stored_record(), *saved);

    // The same record again carries revision 0, which is no longer current: nothing is
    // written, not even to the credential store.
    record.locale = "fr-FR";
    record.device_token = "stale-token";
    auto stale = run(runtime, store->persist_app_settings(record));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(stale.error().message(), "settings_revision_conflict");
    EXPECT_EQ(keyring->size(), 0u);
    EXPECT_EQ(store->read_app_settings(), *saved);
    EXPECT_EQ(stored_record(), *saved);
}

TEST_F(SettingsStoreTest, ConcurrentSavesAtOneRevisionLetExactlyOneThrough)
{
    auto store = make_store(default_app_settings());
    for (int round = 0; round < 20; ++round) {
        auto base = store->read_app_settings();
        auto first = base;
        first.display_name = "first";
        auto second = base;
        second.display_name = "second";
        auto a = asio::co_spawn(runtime.io(), store->persist_app_settings(first), asio::use_future);
        auto b = asio::co_spawn(runtime.io(), store->persist_app_settings(second), asio::use_future);
        auto result_a = a.get();
        auto result_b = b.get();
        ASSERT_NE(result_a.has_value(), result_b.has_value()) << "round " << round;
        auto const& loser = result_a ? result_b : result_a;
        EXPECT_EQ(loser.error().message(), "settings_revision_conflict");
        auto const& winner = result_a ? *result_a : *result_b;
        EXPECT_EQ(winner.settings_revision, base.settings_revision + 1);
        EXPECT_EQ(store->read_app_settings(), winner);
        EXPECT_EQ(stored_record(), winner);
    }
}

TEST_F(SettingsStoreTest, LargestRevisionStaysAndSavesAgain)
{
    auto initial = default_app_settings();
    initial.settings_revision = std::numeric_limits<std::uint64_t>::max();
    auto store = make_store(initial);
    for (int save = 0; save < 2; ++save) {
        auto saved = run(runtime, store->persist_app_settings(store->read_app_settings()));
        ASSERT_TRUE(saved) << format_app_error(saved.error());
        EXPECT_EQ(saved->settings_revision, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(stored_record().settings_revision, std::numeric_limits<std::uint64_t>::max());
    }
}

TEST_F(SettingsStoreTest, TokensLiveInTheCredentialStoreAndMemoryNeverInTheRow)
{
    auto store = make_store(default_app_settings());
    auto record = signed_in_record();
    record.settings_revision = 0;
    auto saved = run(runtime, store->persist_app_settings(record));
    ASSERT_TRUE(saved) << format_app_error(saved.error());

    auto row = json::parse(*stored_row());
    EXPECT_TRUE(row.at("device_token").is_null());
    EXPECT_TRUE(row.at("refresh_token").is_null());
    EXPECT_EQ(row.at("user_id"), "user-1");
    EXPECT_EQ(credential("device_token"), "access-token-value");
    EXPECT_EQ(credential("refresh_token"), "refresh-token-value");
    EXPECT_EQ(store->read_app_settings().device_token, "access-token-value");
    EXPECT_EQ(saved->refresh_token, "refresh-token-value");
    EXPECT_EQ(stored_row()->find("token-value"), std::string::npos);

    // Signing out: both entries go, the row holds null for both.
    auto signed_out = *saved;
    signed_out.device_token.reset();
    signed_out.refresh_token.reset();
    ASSERT_TRUE(run(runtime, store->persist_app_settings(signed_out)));
    EXPECT_EQ(credential("device_token"), std::nullopt);
    EXPECT_EQ(credential("refresh_token"), std::nullopt);
    EXPECT_EQ(keyring->size(), 0u);
    auto signed_out_row = json::parse(*stored_row());
    EXPECT_TRUE(signed_out_row.at("device_token").is_null());
    EXPECT_TRUE(signed_out_row.at("refresh_token").is_null());
}

TEST_F(SettingsStoreTest, EmptyTokenRemovesTheEntryAndStaysEmptyInTheRow)
{
    auto store = make_store(signed_in_record());
    ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", "old"));
    auto record = store->read_app_settings();
    record.device_token = "";
    auto saved = run(runtime, store->persist_app_settings(record));
    ASSERT_TRUE(saved);
    EXPECT_EQ(credential("device_token"), std::nullopt);
    EXPECT_EQ(json::parse(*stored_row()).at("device_token"), "");
    EXPECT_EQ(store->read_app_settings().device_token, "");
}

TEST_F(SettingsStoreTest, RefusedTokenStaysInMemoryOnlyWithAWarning)
{
    testing::CaptureLog log;
    keyring->fail_writes(true);
    auto store = make_store(default_app_settings());
    auto record = store->read_app_settings();
    record.device_token = "access-token-value";
    auto saved = run(runtime, store->persist_app_settings(record));
    ASSERT_TRUE(saved) << format_app_error(saved.error());

    EXPECT_TRUE(json::parse(*stored_row()).at("device_token").is_null());
    EXPECT_EQ(store->read_app_settings().device_token, "access-token-value");
    EXPECT_EQ(keyring->size(), 0u);

    auto warnings = log.with_target("tarvex::config");
    ASSERT_EQ(warnings.size(), 1u); // a refused removal of the absent refresh token is silent
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].fields.at("account"), "device_token");
    EXPECT_FALSE(warnings[0].fields.at("error").empty());
    for (auto const& event : log.events()) {
        EXPECT_EQ(event.message.find("access-token-value"), std::string::npos);
        for (auto const& [name, value] : event.fields)
            EXPECT_EQ(value.find("access-token-value"), std::string::npos) << name;
    }
}

TEST_F(SettingsStoreTest, FailedStatementLeavesEverythingAsBefore)
{
    auto store = make_store(default_app_settings());
    auto first = run(runtime, store->persist_app_settings(store->read_app_settings()));
    ASSERT_TRUE(first);
    // A trigger that refuses every later update makes the statement itself fail.
    auto refused = run(runtime, engine->writer().raw_sql(
                                    "CREATE TRIGGER refuse_settings BEFORE UPDATE ON node_config "
                                    "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
    ASSERT_TRUE(refused) << format_app_error(refused.error());

    auto changed = *first;
    changed.locale = "en-US";
    auto failed = run(runtime, store->persist_app_settings(changed));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
    EXPECT_TRUE(app_error_sqlite_code(failed.error()).has_value());
    EXPECT_EQ(store->read_app_settings(), *first);
    EXPECT_EQ(stored_record(), *first);

    // The failed save did not keep the gate: the next one at the same revision is judged normally.
    auto again = run(runtime, store->persist_app_settings(changed));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppErrorKind::Storage);
}

TEST_F(SettingsStoreTest, MergeKeepsProgramFieldsAndViewHidesSecrets)
{
    auto current = signed_in_record();
    current.user_email = "me@example.com";
    auto incoming = default_app_settings();
    incoming.settings_revision = 41;
    incoming.currency = "CNY";
    incoming.tarvex_proxy_url = "https://elsewhere.example";
    incoming.user_email = "other@example.com";
    incoming.device_token = "forged";
    incoming.locale = "en-US";
    incoming.display_name = "New Name";
    incoming.max_concurrent_nodes = 3;

    auto merged = merge_settings_update(current, incoming);
    EXPECT_EQ(merged.install_id, current.install_id);
    EXPECT_EQ(merged.currency, current.currency);
    EXPECT_EQ(merged.tarvex_proxy_url, current.tarvex_proxy_url);
    EXPECT_EQ(merged.user_email, current.user_email);
    EXPECT_EQ(merged.user_id, current.user_id);
    EXPECT_EQ(merged.device_token, current.device_token);
    EXPECT_EQ(merged.refresh_token, current.refresh_token);
    EXPECT_EQ(merged.access_token_expires_at, current.access_token_expires_at);
    EXPECT_EQ(merged.settings_revision, 41u);
    EXPECT_EQ(merged.locale, "en-US");
    EXPECT_EQ(merged.display_name, "New Name");
    EXPECT_EQ(merged.max_concurrent_nodes, 3u);

    current.auth_session_expires_at = 5;
    auto view = public_settings_view(current);
    EXPECT_EQ(view.install_id, "");
    EXPECT_FALSE(view.device_token || view.refresh_token || view.user_id || view.access_token_expires_at ||
                 view.auth_session_expires_at);
    EXPECT_EQ(view.user_email, "me@example.com");
    EXPECT_EQ(view.currency, current.currency);
}

TEST_F(SettingsStoreTest, StartUpMovesARowTokenIntoTheCredentialStore)
{
    auto row_record = signed_in_record();
    auto row = serialize_app_settings(row_record);
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, row));
    ASSERT_TRUE(loaded) << format_app_error(loaded.error());
    auto const& store = *loaded;

    EXPECT_EQ(credential("device_token"), "access-token-value");
    EXPECT_EQ(credential("refresh_token"), "refresh-token-value");
    auto in_memory = store->read_app_settings();
    EXPECT_EQ(in_memory.device_token, "access-token-value");
    EXPECT_EQ(in_memory.install_id, row_record.install_id);
    EXPECT_EQ(in_memory.settings_revision, row_record.settings_revision + 1);
    auto stored = json::parse(*stored_row());
    EXPECT_TRUE(stored.at("device_token").is_null());
    EXPECT_TRUE(stored.at("refresh_token").is_null());
}

TEST_F(SettingsStoreTest, StartUpPrefersTheCredentialStoreAndScrubsTheRow)
{
    // The stored token is the row's user's own (its subject is user-1).
    auto from_keyring = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", from_keyring));
    auto row_record = signed_in_record();
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, serialize_app_settings(row_record)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->read_app_settings().device_token, from_keyring);
    EXPECT_EQ(credential("device_token"), from_keyring);
    EXPECT_EQ(stored_row()->find("access-token-value"), std::string::npos);
}

// Stored tokens count only for the row's own user: anything else is removed and the row's
// state stands.
TEST_F(SettingsStoreTest, StartUpTakesStoredTokensOnlyWhenTheirSubjectIsTheRowsUser)
{
    struct Case {
        char const* name;
        std::optional<std::string> row_user;
        std::string stored_access;
        bool taken;
    };
    auto token_of = [](char const* subject) { return testing::make_jwt({{"sub", subject}, {"exp", 1'900'000'000}}); };
    std::vector<Case> const cases{
        {"the row's user", "user-a", token_of("user-a"), true},
        {"another user", "user-b", token_of("user-a"), false},
        {"nobody signed in", std::nullopt, token_of("user-a"), false},
        {"a token without a subject", "user-a", "opaque-token", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", c.stored_access));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "refresh_token", "stored-refresh"));
        auto row = default_app_settings();
        row.user_id = c.row_user;
        row.access_token_expires_at = 1'900'000'000;

        auto settled = row;
        auto reads_before = keyring->reads();
        settle_stored_tokens(*tokens, settled);
        // A store that does not answer then costs one wait, not one a token.
        EXPECT_EQ(keyring->reads() - reads_before, 1u) << "both tokens are read in one request";
        if (c.taken) {
            EXPECT_EQ(settled.device_token, c.stored_access);
            EXPECT_EQ(settled.refresh_token, "stored-refresh");
            EXPECT_EQ(credential("device_token"), c.stored_access);
        } else {
            EXPECT_EQ(settled, row);
            EXPECT_EQ(keyring->size(), 0u) << "the stored tokens are removed";
        }
    }
}

// What a start finds of a sign-in that a kill cut short: the pending pair is the row's sign-in
// only when it names the row's user and the row's access-token expiry (the row was written after
// it); then it is taken, marked or not, and moved to the stored entries. Any other pending pair
// goes and the stored pair is judged as ever.
TEST_F(SettingsStoreTest, StartUpTakesAPendingSignInOnlyWhenItNamesTheRow)
{
    auto mark = directory / auth::stale_tokens_mark_name;
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
    auto token_of = [](char const* subject, std::int64_t exp) { return testing::make_jwt({{"sub", subject}, {"exp", exp}}); };
    auto pair_text = [](std::string const& access, std::string const& refresh) {
        return json{{"device_token", access}, {"refresh_token", refresh}}.dump();
    };
    auto const old_access = token_of("user-a", 1'900'000'000);
    enum class Taken : std::uint8_t { Pending, Stored, None };
    struct Case {
        char const* name;
        std::string row_user;
        std::int64_t row_expiry;
        std::string pending; // the entry's text
        bool stale_mark;
        Taken taken;
    };
    Case const cases[] = {
        {"a new user's row was written", "user-b", 1'900'000'500, pair_text(token_of("user-b", 1'900'000'500), "refresh-b"),
         false, Taken::Pending},
        {"and the stored entries were marked", "user-b", 1'900'000'500,
         pair_text(token_of("user-b", 1'900'000'500), "refresh-b"), true, Taken::Pending},
        {"the same user's row was written", "user-a", 1'900'000'500,
         pair_text(token_of("user-a", 1'900'000'500), "refresh-a2"), false, Taken::Pending},
        {"the same user's row was not written", "user-a", 1'900'000'000,
         pair_text(token_of("user-a", 1'900'000'500), "refresh-a2"), false, Taken::Stored},
        {"a new user's row was not written", "user-a", 1'900'000'000,
         pair_text(token_of("user-b", 1'900'000'500), "refresh-b"), false, Taken::Stored},
        {"a pending entry that does not read", "user-a", 1'900'000'000, "{\"device_token\": 5}", false, Taken::Stored},
        {"nobody is signed in", "", 1'900'000'500, pair_text(token_of("user-b", 1'900'000'500), "refresh-b"), false,
         Taken::None},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", old_access));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "refresh_token", "refresh-a"));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "pending_sign_in", c.pending));
        marked->set_stale_mark(c.stale_mark);
        auto row = default_app_settings();
        if (!c.row_user.empty())
            row.user_id = c.row_user;
        row.access_token_expires_at = c.row_expiry;

        auto settled = row;
        settle_stored_tokens(*marked, settled);
        EXPECT_FALSE(credential("pending_sign_in")) << "the pending entry goes in every case";
        EXPECT_FALSE(std::filesystem::exists(mark));
        switch (c.taken) {
        case Taken::Pending: {
            auto const pending = json::parse(c.pending);
            EXPECT_EQ(settled.device_token, pending["device_token"].get<std::string>());
            EXPECT_EQ(settled.refresh_token, pending["refresh_token"].get<std::string>());
            EXPECT_EQ(credential("device_token"), settled.device_token) << "the stored entries hold it now";
            EXPECT_EQ(credential("refresh_token"), settled.refresh_token);
            break;
        }
        case Taken::Stored:
            EXPECT_EQ(settled.device_token, old_access);
            EXPECT_EQ(settled.refresh_token, "refresh-a");
            break;
        case Taken::None:
            EXPECT_FALSE(settled.device_token);
            EXPECT_EQ(keyring->size(), 0u);
            break;
        }
        for (auto const* key : {"device_token", "refresh_token"})
            (void)keyring->remove(auth::auth_credential_service, key);
    }
}

// A keyring that refuses to store one entry and serves the rest.
class RefusingOneEntry final : public TokenStore {
public:
    RefusingOneEntry(std::shared_ptr<platform::MemoryCredentialStore> keyring, std::filesystem::path mark,
                     std::string refused)
        : inner_(std::move(keyring), std::move(mark)), refused_(std::move(refused))
    {
    }
    std::optional<std::string> lookup(std::string_view key) const override { return inner_.lookup(key); }
    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::span<std::string_view const> keys) const override
    {
        return inner_.lookup_many(keys);
    }
    Result<void> store(std::string_view key, std::string_view value) const override
    {
        if (key == refused_)
            return std::unexpected(AppError::adapter("credential store unavailable: refused"));
        return inner_.store(key, value);
    }
    Result<void> remove(std::string_view key) const override { return inner_.remove(key); }
    void ask_again() const override {}
    void set_stale_mark(bool stale) const override { inner_.set_stale_mark(stale); }
    bool stale_mark_set() const override { return inner_.stale_mark_set(); }
    std::optional<std::string> token_subject(std::string_view access) const override { return inner_.token_subject(access); }
    std::optional<std::int64_t> token_expiry(std::string_view access) const override { return inner_.token_expiry(access); }

private:
    auth::AuthCredentialStore inner_;
    std::string refused_;
};

// A start whose keyring takes only half of the pending pair: the stored entries do not hold the
// row's sign-in yet, so the mark stays, the pending entry stays its whole copy, and the start
// signs in with it from memory.
TEST_F(SettingsStoreTest, StartUpKeepsTheMarkWhileTheKeyringHoldsOnlyHalfOfThePendingPair)
{
    auto const mark = directory / auth::stale_tokens_mark_name;
    auto const access = testing::make_jwt({{"sub", "user-b"}, {"exp", 1'900'000'500}});
    auto const pending = json{{"device_token", access}, {"refresh_token", "refresh-b"}}.dump();
    for (std::string refused : {"refresh_token", "device_token"}) {
        SCOPED_TRACE("the keyring refuses " + refused);
        for (auto const* key : {"device_token", "refresh_token"})
            ASSERT_TRUE(keyring->remove(auth::auth_credential_service, key));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "pending_sign_in", pending));
        RefusingOneEntry credentials(keyring, mark, refused);
        credentials.set_stale_mark(true);
        auto settled = default_app_settings();
        settled.user_id = "user-b";
        settled.access_token_expires_at = 1'900'000'500;

        settle_stored_tokens(credentials, settled);
        EXPECT_EQ(settled.device_token, access);
        EXPECT_EQ(settled.refresh_token, "refresh-b");
        EXPECT_TRUE(std::filesystem::exists(mark)) << "the entries do not agree with the row yet";
        EXPECT_EQ(credential("pending_sign_in"), pending);
    }
}

// A sign-in stages its pair before its row and sets no stale mark; its sync then writes the pair
// to the stored entries and removes the pending one. A sign-in whose save does not happen leaves
// the stored sign-in as it was.
TEST_F(SettingsStoreTest, AStagedSignInReplacesTheStoredPairOnlyOnceItIsWhole)
{
    auto mark = directory / auth::stale_tokens_mark_name;
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), marked, std::nullopt));
    ASSERT_TRUE(loaded);
    auto const& store = *loaded;
    auto sign_in = [&](char const* user, std::int64_t exp) {
        auto record = store->read_app_settings();
        record.device_token = testing::make_jwt({{"sub", user}, {"exp", exp}});
        record.refresh_token = std::string("refresh-") + user;
        record.access_token_expires_at = exp;
        record.user_id = user;
        return record;
    };
    auto const a = sign_in("user-a", 1'900'000'000);
    run(runtime, store->stage_sign_in(*a.device_token, *a.refresh_token));
    EXPECT_TRUE(credential("pending_sign_in"));
    ASSERT_TRUE(run(runtime, store->persist_app_settings(a)));
    EXPECT_EQ(credential("device_token"), a.device_token);
    EXPECT_EQ(credential("refresh_token"), a.refresh_token);
    EXPECT_FALSE(credential("pending_sign_in"));
    EXPECT_FALSE(std::filesystem::exists(mark));

    // B's sign-in is staged, but its save loses the revision check: A's stored sign-in stands,
    // and a start would keep it (the pending pair names no row). A sign-out then removes the
    // pending entry with the rest.
    auto b = sign_in("user-b", 1'900'000'500);
    run(runtime, store->stage_sign_in(*b.device_token, *b.refresh_token));
    b.settings_revision += 7;
    EXPECT_FALSE(run(runtime, store->persist_app_settings(b)));
    EXPECT_EQ(credential("device_token"), a.device_token);
    EXPECT_TRUE(credential("pending_sign_in"));
    auto out = store->read_app_settings();
    out.device_token.reset();
    out.refresh_token.reset();
    out.user_id.reset();
    ASSERT_TRUE(run(runtime, store->persist_app_settings(out)));
    EXPECT_EQ(keyring->size(), 0u) << "nothing of a sign-in is left after a sign-out";
}

// The sign-in tokens' store as a kill would leave it at each of its writes, before and after the
// call: the entries, the stale mark and the settings row. From one chosen write on it fails as a
// Secret Service does whose call ran past its bound: that write is refused, or lands all the same
// (an answer that came too late), and every call after it is refused until the exit asks again.
class KillPoints final : public TokenStore {
public:
    enum class Fault : std::uint8_t { none, refused, landed_late };
    struct State {
        std::string step;
        std::map<std::string, std::string> entries;
        bool marked = false;
        std::optional<std::string> row;
    };

    KillPoints(std::shared_ptr<platform::MemoryCredentialStore> keyring, std::filesystem::path mark,
               std::filesystem::path database)
        : keyring_(std::move(keyring)), inner_(keyring_, mark), mark_(std::move(mark)), database_(std::move(database))
    {
    }

    // From here on states are recorded, and the `write`-th write from here on fails as `fault` says.
    void arm(Fault fault, int write)
    {
        std::lock_guard lock(mutex_);
        fault_ = fault;
        fault_at_ = write;
        armed_ = true;
    }
    void record(std::string step)
    {
        std::lock_guard lock(mutex_);
        record_locked(std::move(step));
    }
    [[nodiscard]] std::vector<State> states() const
    {
        std::lock_guard lock(mutex_);
        return states_;
    }
    [[nodiscard]] int writes() const
    {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    std::optional<std::string> lookup(std::string_view key) const override { return inner_.lookup(key); }
    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::span<std::string_view const> keys) const override
    {
        {
            std::lock_guard lock(mutex_);
            if (resting_)
                return std::unexpected(AppError::adapter("credential store unavailable: resting"));
        }
        return inner_.lookup_many(keys);
    }
    Result<void> store(std::string_view key, std::string_view value) const override
    {
        return write("store " + std::string(key), [&] { return inner_.store(key, value); });
    }
    Result<void> remove(std::string_view key) const override
    {
        return write("remove " + std::string(key), [&] { return inner_.remove(key); });
    }
    void ask_again() const override
    {
        std::lock_guard lock(mutex_);
        resting_ = false;
    }
    void set_stale_mark(bool stale) const override
    {
        std::lock_guard lock(mutex_);
        inner_.set_stale_mark(stale);
        if (armed_)
            record_locked(stale ? "after the mark is set" : "after the mark is cleared");
    }
    bool stale_mark_set() const override { return inner_.stale_mark_set(); }
    std::optional<std::string> token_subject(std::string_view access) const override { return inner_.token_subject(access); }
    std::optional<std::int64_t> token_expiry(std::string_view access) const override { return inner_.token_expiry(access); }

private:
    template <class Call>
    Result<void> write(std::string step, Call const& call) const
    {
        std::lock_guard lock(mutex_);
        if (!armed_)
            return call();
        int const number = ++writes_;
        record_locked("before " + step);
        Result<void> done;
        if (resting_) {
            done = std::unexpected(AppError::adapter("credential store unavailable: resting"));
        } else if (number == fault_at_ && fault_ != Fault::none) {
            if (fault_ == Fault::landed_late)
                (void)call();
            resting_ = true;
            done = std::unexpected(AppError::adapter("credential store unavailable: no answer within the bound"));
        } else {
            done = call();
        }
        record_locked("after " + step);
        return done;
    }

    void record_locked(std::string step) const
    {
        State state{std::move(step), {}, std::filesystem::exists(mark_), std::nullopt};
        for (auto key : {device_token_key, refresh_token_key, pending_sign_in_key})
            if (auto entry = keyring_->entry(auth::auth_credential_service, key))
                state.entries.emplace(std::string(key), *entry);
        auto connection = storage::Connection::open(database_, storage::OpenMode::ReadOnly);
        if (connection) {
            std::vector<json> const params{json(settings_row_id)};
            auto row = connection->query_row("SELECT config FROM node_config WHERE node_id = ?", params);
            if (row && *row)
                state.row = (*row)->text_if_present("config");
        }
        states_.push_back(std::move(state));
    }

    std::shared_ptr<platform::MemoryCredentialStore> keyring_;
    auth::AuthCredentialStore inner_;
    std::filesystem::path mark_;
    std::filesystem::path database_;
    mutable std::mutex mutex_;
    mutable std::vector<State> states_;
    mutable bool resting_ = false;
    mutable bool armed_ = false;
    mutable int writes_ = 0;
    Fault fault_ = Fault::none;
    int fault_at_ = 0;
};

// What a start makes of a recorded state: the pair it signs in with (none when signed out).
std::pair<std::optional<std::string>, std::optional<std::string>> start_on(KillPoints::State const& state,
                                                                           std::filesystem::path const& mark)
{
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    for (auto const& [key, value] : state.entries)
        EXPECT_TRUE(keyring->store(auth::auth_credential_service, key, value));
    auth::AuthCredentialStore credentials(keyring, mark);
    credentials.set_stale_mark(state.marked);
    auto record = default_app_settings();
    if (state.row) {
        auto read = deserialize_app_settings(std::string_view(*state.row));
        EXPECT_TRUE(read);
        if (read)
            record = *read;
    }
    settle_stored_tokens(credentials, record);
    if (record.device_token) {
        EXPECT_EQ(credentials.token_subject(*record.device_token), record.user_id) << "a pair is its row's user's";
    }
    return {record.device_token, record.refresh_token};
}

// Every change of the sign-in pair, whatever write a kill cuts and whether the store answers,
// refuses a write or lets one land too late: a start on what is left signs in with the old pair
// or the new one, never with none or a mix, and no step of a sign-in or a renewal marks the
// entries stale; after the exit has written what the store refused, a start signs in with the
// new pair.
TEST_F(SettingsStoreTest, AKillAtAnyStepOfATokenChangeLeavesTheOldPairOrTheNew)
{
    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto const token_of = [](char const* subject, std::int64_t exp) {
        return testing::make_jwt({{"sub", subject}, {"exp", exp}});
    };
    Pair const old_pair{token_of("user-a", 1'900'000'000), "refresh-a"};
    Pair const b_pair{token_of("user-b", 1'900'000'500), "refresh-b"};
    Pair const renewed_pair{token_of("user-a", 1'900'000'900), "refresh-a2"};
    auto const signed_in_as = [](AppSettings record, char const* user, Pair const& pair, std::int64_t exp) {
        record.user_id = user;
        record.user_email = std::string(user) + "@example.com";
        record.device_token = pair.first;
        record.refresh_token = pair.second;
        record.access_token_expires_at = exp;
        return record;
    };
    // From the step recorded under this name on, a start must not take the old pair again.
    constexpr std::string_view old_pair_gone = "once the sign-out has answered";
    struct Change {
        char const* name;
        std::function<void(SettingsStore&, KillPoints&)> make;
        std::vector<Pair> pairs; // what the change goes through; the last is what it ends with
    };
    auto const sign_in_b = [&](SettingsStore& store, KillPoints&) {
        ASSERT_TRUE(run(runtime, store.persist_app_settings(
                                     signed_in_as(store.read_app_settings(), "user-b", b_pair, 1'900'000'500))));
    };
    auto const sign_out = [&](SettingsStore& store, KillPoints&) {
        auto record = store.read_app_settings();
        for (auto* field : {&record.device_token, &record.refresh_token, &record.user_id, &record.user_email})
            field->reset();
        record.access_token_expires_at.reset();
        ASSERT_TRUE(run(runtime, store.persist_app_settings(record)));
    };
    Pair const b_renewed_pair{token_of("user-b", 1'900'001'000), "refresh-b2"};
    Pair const a_again_pair{token_of("user-a", 1'900'001'500), "refresh-a3"};
    std::vector<Change> const changes{
        {"a sign-in of another user, staged first as the account area does",
         [&](SettingsStore& store, KillPoints&) {
             auto record = signed_in_as(store.read_app_settings(), "user-b", b_pair, 1'900'000'500);
             run(runtime, store.stage_sign_in(*b_pair.first, *b_pair.second));
             ASSERT_TRUE(run(runtime, store.persist_app_settings(record)));
         },
         {b_pair}},
        {"a sign-in of another user, saved at once", sign_in_b, {b_pair}},
        // The renewal's pending pair must not write over the sign-in's while that one is the
        // sign-in's only whole copy.
        {"a sign-in, then a renewal once the store answers again",
         [&](SettingsStore& store, KillPoints& points) {
             sign_in_b(store, points);
             store.credentials()->ask_again();
             auto record = signed_in_as(store.read_app_settings(), "user-b", b_renewed_pair, 1'900'001'000);
             ASSERT_TRUE(run(runtime, store.persist_app_settings(record, TokenWrite::deferred)));
         },
         {b_pair, b_renewed_pair}},
        {"a renewal, whose save does not wait for the store",
         [&](SettingsStore& store, KillPoints&) {
             auto record = signed_in_as(store.read_app_settings(), "user-a", renewed_pair, 1'900'000'900);
             ASSERT_TRUE(run(runtime, store.persist_app_settings(record, TokenWrite::deferred)));
         },
         {renewed_pair}},
        {"a sign-out", sign_out, {Pair{}}},
        // What the entries held before a sign-out never comes back, not even for the same user
        // signing in again before the store took the sign-out.
        {"a sign-out, then the same user signed in again",
         [&](SettingsStore& store, KillPoints& points) {
             sign_out(store, points);
             points.record(std::string(old_pair_gone));
             ASSERT_TRUE(run(runtime, store.persist_app_settings(
                                          signed_in_as(store.read_app_settings(), "user-a", a_again_pair, 1'900'001'500))));
         },
         {Pair{}, a_again_pair}},
    };
    auto const mark = directory / auth::stale_tokens_mark_name;
    auto const start_mark = directory / "start-mark";
    auto const database = directory / storage::database_file_name;

    // One round: A signed in and stored, then the change with the store as `fault` says, then the
    // exit; gives the number of writes the round made.
    auto const round = [&](Change const& change, KillPoints::Fault fault, int at) {
        for (auto key : {device_token_key, refresh_token_key, pending_sign_in_key})
            (void)keyring->remove(auth::auth_credential_service, key);
        std::filesystem::remove(mark);
        EXPECT_TRUE(keyring->store(auth::auth_credential_service, device_token_key, *old_pair.first));
        EXPECT_TRUE(keyring->store(auth::auth_credential_service, refresh_token_key, *old_pair.second));
        auto points = std::make_shared<KillPoints>(keyring, mark, database);
        auto row = default_app_settings();
        row.user_id = "user-a";
        row.user_email = "user-a@example.com";
        row.access_token_expires_at = 1'900'000'000;
        auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), points, serialize_app_settings(row)));
        EXPECT_TRUE(loaded);
        if (!loaded)
            return 0;
        auto const& store = *loaded;
        EXPECT_TRUE(run(runtime, store->persist_app_settings(store->read_app_settings()))) << "the row is written";
        auto const started = store->read_app_settings();
        EXPECT_EQ(Pair(started.device_token, started.refresh_token), old_pair);

        points->arm(fault, at);
        points->record("before the change");
        change.make(*store, *points);
        points->record("once the change has answered");
        store->write_tokens_at_exit(test::time_net(std::chrono::seconds(20)));
        points->record("after the exit");

        auto const states = points->states();
        bool old_pair_allowed = true;
        for (auto const& state : states) {
            SCOPED_TRACE(state.step);
            old_pair_allowed = old_pair_allowed && state.step != old_pair_gone;
            auto const taken = start_on(state, start_mark);
            EXPECT_TRUE((old_pair_allowed && taken == old_pair) ||
                        std::ranges::find(change.pairs, taken) != change.pairs.end())
                << "a kill here signs in with " << taken.first.value_or("none") << " / " << taken.second.value_or("none");
            if (change.pairs.front().first) {
                EXPECT_FALSE(state.marked) << "no step of a sign-in or a renewal marks the entries";
            }
        }
        EXPECT_EQ(start_on(states.back(), start_mark), change.pairs.back()) << "the exit wrote the new pair";
        return points->writes();
    };
    for (auto const& change : changes) {
        SCOPED_TRACE(change.name);
        int const writes = round(change, KillPoints::Fault::none, 0);
        EXPECT_GE(writes, 2) << "the change reached the store";
        for (int at = 1; at <= writes; ++at) {
            for (auto fault : {KillPoints::Fault::refused, KillPoints::Fault::landed_late}) {
                SCOPED_TRACE(std::string(fault == KillPoints::Fault::refused ? "refused" : "landed late") + " at write " +
                             std::to_string(at));
                round(change, fault, at);
            }
        }
    }
}

// Account A signed in with the keyring reachable; a later run without it signed in B (tokens in
// memory only); the run after that, with the keyring back, must not send B's rows with A's token:
// the row kept A's sign-in, whose pair the store still holds, and the start is A's, whole.
TEST_F(SettingsStoreTest, AccountsSignedInAcrossAKeyringOutageNeverMixTheirTokens)
{
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, directory / auth::stale_tokens_mark_name);
    auto signed_in_as = [](AppSettings record, char const* user) {
        record.user_id = user;
        record.device_token = testing::make_jwt({{"sub", user}, {"exp", 1'900'000'000}});
        record.refresh_token = std::string("refresh-") + user;
        record.access_token_expires_at = 1'900'000'000;
        return record;
    };

    auto first = run(runtime, load_settings_store(runtime, engine->writer(), marked, std::nullopt));
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(runtime, (*first)->persist_app_settings(signed_in_as((*first)->read_app_settings(), "user-a"))));
    ASSERT_EQ(credential("refresh_token"), "refresh-user-a");

    keyring->fail_writes(true);
    keyring->fail_reads(true);
    auto second = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->read_app_settings().device_token);
    ASSERT_TRUE(run(runtime, (*second)->persist_app_settings(signed_in_as((*second)->read_app_settings(), "user-b"))));
    EXPECT_EQ(credential("refresh_token"), "refresh-user-a") << "the outage kept A's entries";

    keyring->fail_writes(false);
    keyring->fail_reads(false);
    auto third = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
    ASSERT_TRUE(third);
    auto settings = (*third)->read_app_settings();
    EXPECT_EQ(settings.user_id, "user-a") << "B's tokens were never stored, so the row never named B";
    EXPECT_EQ(settings.device_token, signed_in_as(default_app_settings(), "user-a").device_token);
    EXPECT_EQ(settings.refresh_token, "refresh-user-a");
    EXPECT_FALSE(std::filesystem::exists(directory / auth::stale_tokens_mark_name));
}

// A sign-out, or a new pair, whose token entries could not be written: the sign-out marks the
// entries and its row is written at once, and the next start that can removes them (while it
// cannot, it ignores them and keeps the mark); the new pair is kept in memory and the row keeps
// naming the old sign-in, which every next start takes whole.
TEST_F(SettingsStoreTest, AFailedTokenWriteLeavesTheStoredSignInToTheNextStart)
{
    auto mark = directory / auth::stale_tokens_mark_name;
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
    auto signed_in = signed_in_record();
    signed_in.device_token = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});

    struct Case {
        char const* name;
        // The record the failed save writes: a sign-out, or the same user signed in again.
        bool sign_out;
    };
    for (auto const& c : {Case{"sign-out", true}, Case{"sign-in again", false}}) {
        SCOPED_TRACE(c.name);
        keyring->fail_writes(false);
        auto store = make_store(default_app_settings());
        auto in = store->read_app_settings();
        auto fresh = signed_in;
        fresh.settings_revision = in.settings_revision;
        auto saved = run(runtime, store->persist_app_settings(fresh));
        ASSERT_TRUE(saved);
        EXPECT_FALSE(std::filesystem::exists(mark));

        keyring->fail_writes(true);
        auto next = *saved;
        if (c.sign_out) {
            next.device_token.reset();
            next.refresh_token.reset();
            next.user_id.reset();
        } else {
            next.device_token = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'100}});
            next.refresh_token = "refresh-rotated";
            next.access_token_expires_at = 1'900'000'100;
        }
        auto refused = run(runtime, SettingsStore(runtime, engine->writer(), marked, *saved).persist_app_settings(next));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->refresh_token, next.refresh_token) << "memory holds what the user did";
        EXPECT_EQ(std::filesystem::exists(mark), c.sign_out) << "only a sign-out marks what the entries hold";
        ASSERT_EQ(credential("refresh_token"), "refresh-token-value") << "the old entries are still there";
        EXPECT_EQ(stored_record().user_id, c.sign_out ? std::nullopt : std::optional<std::string>("user-1"));
        EXPECT_EQ(stored_record().access_token_expires_at, signed_in.access_token_expires_at)
            << "the row names the pair the store holds";

        // Still unreachable for writes at the next start.
        auto blocked = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
        ASSERT_TRUE(blocked);
        auto const kept = (*blocked)->read_app_settings();
        if (c.sign_out) {
            EXPECT_FALSE(kept.refresh_token) << "a sign-out is not undone";
            ASSERT_TRUE(std::filesystem::exists(mark)) << "entries it could not remove stay marked";
            EXPECT_EQ(std::filesystem::status(mark).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            EXPECT_EQ(kept.device_token, signed_in.device_token) << "the old sign-in, whole";
            EXPECT_EQ(kept.refresh_token, "refresh-token-value");
        }

        keyring->fail_writes(false);
        auto back = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
        ASSERT_TRUE(back);
        auto const settled = (*back)->read_app_settings();
        EXPECT_EQ(settled.refresh_token, c.sign_out ? std::nullopt : std::optional<std::string>("refresh-token-value"));
        EXPECT_EQ(keyring->size(), c.sign_out ? 0u : 2u);
        EXPECT_FALSE(std::filesystem::exists(mark));
        for (auto const* key : {"device_token", "refresh_token"})
            (void)keyring->remove(auth::auth_credential_service, key);
    }
}

// A start-up look-up that fails (a store that never answers, or a keyring unlocked only after
// it) says nothing of the entries: no save removes or writes over them, a save that changes no
// token does not ask the store at all, and the next start that can read them takes them.
TEST_F(SettingsStoreTest, AFailedStartUpLookUpLeavesTheStoredTokensAlone)
{
    struct Case {
        char const* name;
        bool answers_after_start_up; // a keyring unlocked late; else one that never answers
    };
    auto const stored_access = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    for (auto const& c : {Case{"a silent store", false}, Case{"a slow store, unlocked after the look-up", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", stored_access));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "refresh_token", "stored-refresh"));
        auto row = default_app_settings();
        row.user_id = "user-1";
        row.access_token_expires_at = 1'900'000'000;

        keyring->fail_reads(true);
        keyring->fail_writes(true);
        auto before_start = keyring->calls();
        auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, serialize_app_settings(row)));
        ASSERT_TRUE(loaded) << format_app_error(loaded.error());
        EXPECT_EQ(keyring->calls() - before_start, 1u) << "start-up asks once";
        auto const& store = *loaded;
        EXPECT_FALSE(store->read_app_settings().device_token);
        if (c.answers_after_start_up) {
            keyring->fail_reads(false);
            keyring->fail_writes(false);
        }

        // Two settings saves as save_settings makes them, neither touching a token.
        auto before_saves = keyring->calls();
        for (auto const* locale : {"en-US", "zh-CN"}) {
            auto current = store->read_app_settings();
            auto incoming = public_settings_view(current);
            incoming.locale = locale;
            auto saved = run(runtime, store->persist_app_settings(merge_settings_update(current, incoming)));
            ASSERT_TRUE(saved) << format_app_error(saved.error());
        }
        EXPECT_EQ(keyring->calls() - before_saves, 0u) << "a save that changes no token asks nothing";
        EXPECT_EQ(credential("device_token"), stored_access);
        EXPECT_EQ(credential("refresh_token"), "stored-refresh");
        EXPECT_EQ(stored_row()->find("stored-refresh"), std::string::npos);

        keyring->fail_reads(false);
        keyring->fail_writes(false);
        auto next = run(runtime, load_settings_store(runtime, engine->writer(), tokens, stored_row()));
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)->read_app_settings().device_token, stored_access);
        EXPECT_EQ((*next)->read_app_settings().refresh_token, "stored-refresh");
        ASSERT_TRUE(keyring->remove(auth::auth_credential_service, "device_token"));
        ASSERT_TRUE(keyring->remove(auth::auth_credential_service, "refresh_token"));
    }
}

// A first start asks the store once, for the tokens it may hold, and never for a token that was
// never stored: a store that does not answer then costs start-up one bound, not three.
TEST_F(SettingsStoreTest, AFirstStartAsksTheStoreOnlyItsOneLookUp)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "a store that answers" : "a silent store");
        keyring->fail_reads(!answers);
        keyring->fail_writes(!answers);
        auto before = keyring->calls();
        auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, std::nullopt));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(keyring->calls() - before, 1u);
        EXPECT_TRUE(stored_row()) << "the first record is written";
    }
}

// What a failed look-up left unknown still answers to the user: a sign-out removes the entries, a
// sign-in writes its own over them, and a token that only the row held stays there, untouched,
// until a start can read the entries.
TEST_F(SettingsStoreTest, AfterAFailedLookUpOnlyTheUsersOwnStepsChangeTheEntries)
{
    auto const stored_access = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    auto const new_access = testing::make_jwt({{"sub", "user-2"}, {"exp", 1'900'000'000}});
    struct Case {
        char const* name;
        std::function<void(AppSettings&)> step;
        std::optional<std::string> access_after;
        std::optional<std::string> refresh_after;
    };
    std::vector<Case> const cases{
        {"a sign-out", [](AppSettings& record) {
             record.device_token.reset();
             record.refresh_token.reset();
             record.user_id.reset();
             record.user_email.reset();
         }, std::nullopt, std::nullopt},
        {"a sign-in", [&](AppSettings& record) {
             record.device_token = new_access;
             record.refresh_token = "new-refresh";
             record.user_id = "user-2";
         }, new_access, "new-refresh"},
        {"a settings save of a row that holds a token", [](AppSettings& record) { record.locale = "en-US"; },
         stored_access, "stored-refresh"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", stored_access));
        ASSERT_TRUE(keyring->store(auth::auth_credential_service, "refresh_token", "stored-refresh"));
        auto row = default_app_settings();
        row.user_id = "user-1";
        row.user_email = "one@example.com";
        row.refresh_token = "row-refresh";

        keyring->fail_reads(true);
        auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, serialize_app_settings(row)));
        keyring->fail_reads(false);
        ASSERT_TRUE(loaded);
        auto const& store = *loaded;
        EXPECT_EQ(store->read_app_settings().refresh_token, "row-refresh") << "the row's token is used meanwhile";
        EXPECT_EQ(credential("refresh_token"), "stored-refresh") << "and not moved over the unknown entry";

        auto record = store->read_app_settings();
        c.step(record);
        ASSERT_TRUE(run(runtime, store->persist_app_settings(record)));
        EXPECT_EQ(credential("device_token"), c.access_after);
        EXPECT_EQ(credential("refresh_token"), c.refresh_after);
        auto written = json::parse(*stored_row());
        if (c.access_after == stored_access) {
            EXPECT_EQ(written.at("refresh_token"), "row-refresh") << "the row keeps what it held";
        } else {
            EXPECT_TRUE(written.at("refresh_token").is_null());
        }
        ASSERT_TRUE(keyring->remove(auth::auth_credential_service, "device_token"));
        ASSERT_TRUE(keyring->remove(auth::auth_credential_service, "refresh_token"));
    }
}

constexpr std::chrono::milliseconds short_retry{50};

// A sign-in (or a renewal) that the store refused, as it does while it rests after a call that
// ran into its bound, is written once the store answers again, without another save: its pair is
// staged and the entries take it, and the next start finds the user signed in.
TEST_F(SettingsStoreTest, TokensTheStoreRefusedAreWrittenOnceItAnswersAgain)
{
    auto mark = directory / auth::stale_tokens_mark_name;
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
    auto const access = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    SettingsStore store(runtime, engine->writer(), marked, default_app_settings(), {}, short_retry);

    keyring->fail_writes(true);
    auto record = store.read_app_settings();
    record.device_token = access;
    record.refresh_token = "refresh-1";
    record.user_id = "user-1";
    record.access_token_expires_at = 1'900'000'000;
    auto saved = run(runtime, store.persist_app_settings(record));
    ASSERT_TRUE(saved) << format_app_error(saved.error());
    EXPECT_EQ(store.read_app_settings().device_token, access);
    EXPECT_FALSE(credential("device_token"));
    auto const calls = keyring->calls();
    ASSERT_TRUE(testing::eventually([&] { return keyring->calls() >= calls + 2; })) << "the store is asked again";
    EXPECT_EQ(stored_record().user_id, "user-1") << "a row that named nobody has no sign-in to keep";
    EXPECT_FALSE(std::filesystem::exists(mark));

    keyring->fail_writes(false);
    ASSERT_TRUE(testing::eventually([&] { return credential("refresh_token") == "refresh-1" && !credential("pending_sign_in"); }))
        << "the entries take the pair";
    EXPECT_EQ(credential("device_token"), access);
    EXPECT_EQ(stored_record().user_id, "user-1");
    EXPECT_EQ(stored_row()->find("refresh-1"), std::string::npos) << "the row never holds them";

    auto next = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->read_app_settings().device_token, access);
    EXPECT_EQ((*next)->read_app_settings().refresh_token, "refresh-1");
}

// A new pair over a stored sign-in whose staged write the keyring refused: the row keeps the
// stored sign-in, the entries still agree with it, and only the pair held in memory is left to
// do. Once the keyring answers, the retry alone stages it, the row names it and the entries take
// it, with no further save.
TEST_F(SettingsStoreTest, AHeldSignInTheKeyringRefusedIsNamedByTheRowOnceItAnswers)
{
    struct Case {
        char const* name;
        char const* user;
        std::int64_t exp;
    };
    for (auto const& c : {Case{"another user's sign-in", "user-b", 1'900'000'500},
                          Case{"a renewal", "user-a", 1'900'000'900}}) {
        SCOPED_TRACE(c.name);
        keyring->fail_writes(false);
        for (auto key : {"device_token", "refresh_token", "pending_sign_in"})
            (void)keyring->remove(auth::auth_credential_service, key);
        auto mark = directory / auth::stale_tokens_mark_name;
        auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
        SettingsStore store(runtime, engine->writer(), marked, default_app_settings(), {}, short_retry);
        auto const sign_in = [&](char const* user, std::int64_t exp, std::string refresh) {
            auto record = store.read_app_settings();
            record.device_token = testing::make_jwt({{"sub", user}, {"exp", exp}});
            record.refresh_token = std::move(refresh);
            record.access_token_expires_at = exp;
            record.user_id = user;
            return record;
        };
        auto const a = sign_in("user-a", 1'900'000'000, "refresh-a");
        ASSERT_TRUE(run(runtime, store.persist_app_settings(a)));
        ASSERT_EQ(credential("refresh_token"), "refresh-a");

        keyring->fail_writes(true);
        auto const next = sign_in(c.user, c.exp, "refresh-next");
        run(runtime, store.stage_sign_in(*next.device_token, *next.refresh_token));
        ASSERT_TRUE(run(runtime, store.persist_app_settings(next)));
        EXPECT_EQ(store.read_app_settings().device_token, next.device_token);
        EXPECT_EQ(stored_record().access_token_expires_at, a.access_token_expires_at) << "the row keeps the stored sign-in";
        EXPECT_EQ(credential("refresh_token"), "refresh-a");

        keyring->fail_writes(false);
        ASSERT_TRUE(testing::eventually([&] { return stored_record().access_token_expires_at == c.exp; }))
            << "the row names the held sign-in without another save";
        EXPECT_EQ(stored_record().user_id, c.user);
        ASSERT_TRUE(testing::eventually([&] { return credential("refresh_token") == "refresh-next" && !credential("pending_sign_in"); }))
            << "the entries take its pair";
        EXPECT_EQ(credential("device_token"), next.device_token);
        EXPECT_EQ(stored_row()->find("refresh-next"), std::string::npos) << "the row never holds it";
    }
}

// A start whose one look-up failed shows the user signed out only until the store answers: the
// look-up is tried again, and the user's stored tokens are taken without a restart. Start-up
// itself still asks once, and a save meanwhile still asks nothing.
TEST_F(SettingsStoreTest, AFailedStartUpLookUpIsTriedAgainUntilTheUserIsSignedIn)
{
    auto const stored_access = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    ASSERT_TRUE(keyring->store(auth::auth_credential_service, "device_token", stored_access));
    ASSERT_TRUE(keyring->store(auth::auth_credential_service, "refresh_token", "stored-refresh"));
    auto row = default_app_settings();
    row.user_id = "user-1";

    keyring->fail_reads(true);
    auto const before = keyring->calls();
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, serialize_app_settings(row),
                                                   std::chrono::milliseconds(60'000)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(keyring->calls() - before, 1u) << "start-up asks once";
    EXPECT_FALSE((*loaded)->read_app_settings().device_token);

    auto again = run(runtime, load_settings_store(runtime, engine->writer(), tokens, serialize_app_settings(row), short_retry));
    ASSERT_TRUE(again);
    auto const& store = *again;
    auto const reads = keyring->reads();
    ASSERT_TRUE(testing::eventually([&] { return keyring->reads() >= reads + 2; })) << "the look-up is tried again";
    EXPECT_FALSE(store->read_app_settings().device_token);
    auto current = store->read_app_settings();
    auto incoming = public_settings_view(current);
    incoming.locale = "en-US";
    ASSERT_TRUE(run(runtime, store->persist_app_settings(merge_settings_update(current, incoming))));

    keyring->fail_reads(false);
    ASSERT_TRUE(testing::eventually([&] { return store->read_app_settings().device_token == stored_access; }));
    EXPECT_EQ(store->read_app_settings().refresh_token, "stored-refresh");
    EXPECT_EQ(store->read_app_settings().locale, "en-US");
    EXPECT_EQ(stored_row()->find("stored-refresh"), std::string::npos);
    auto const settled = keyring->calls();
    std::this_thread::sleep_for(short_retry * 4);
    EXPECT_EQ(keyring->calls(), settled) << "settled entries are not asked again";
}

// A sign-in made while the keyring rests after a silent start (every call refused at once) and
// a quit before the next retry: the exit writes what the store has not taken, so the next start
// is signed in. With nothing left to write the exit asks the store nothing.
TEST_F(SettingsStoreTest, ASignInTheRestingStoreRefusedIsWrittenAtExit)
{
    auto mark = directory / auth::stale_tokens_mark_name;
    auto marked = std::make_shared<auth::AuthCredentialStore const>(keyring, mark);
    auto const access = testing::make_jwt({{"sub", "user-1"}, {"exp", 1'900'000'000}});
    shell::AppServices services;
    services.runtime = &runtime;
    auto app = std::make_shared<shell::AppHandle>(std::move(services));
    auto const at_exit = config::module().at_exit;
    ASSERT_NE(at_exit, nullptr);

    keyring->rest(true);
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), marked, std::nullopt,
                                                   std::chrono::milliseconds(60'000)));
    ASSERT_TRUE(loaded);
    auto const& store = *loaded;
    ASSERT_TRUE(app->state().manage(store));
    auto record = store->read_app_settings();
    record.device_token = access;
    record.refresh_token = "refresh-1";
    record.user_id = "user-1";
    ASSERT_TRUE(run(runtime, store->persist_app_settings(record)));
    EXPECT_FALSE(credential("device_token")) << "refused while the store rests";

    at_exit(*app);
    EXPECT_EQ(credential("device_token"), access);
    EXPECT_EQ(credential("refresh_token"), "refresh-1");
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(stored_row()->find("refresh-1"), std::string::npos) << "the row never holds them";

    auto next = run(runtime, load_settings_store(runtime, engine->writer(), marked, stored_row()));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->read_app_settings().device_token, access);
    EXPECT_EQ((*next)->read_app_settings().refresh_token, "refresh-1");

    auto const calls = keyring->calls();
    keyring->rest(true);
    at_exit(*app);
    EXPECT_EQ(keyring->calls(), calls) << "nothing left to write";
}

// A quit with nothing the store refused does not wait for the store: not even while a retry's
// look-up is inside a store that never answers, holding the credential store's turn.
TEST_F(SettingsStoreTest, AQuitWithNothingToWriteDoesNotWaitForAStoreThatNeverAnswers)
{
    keyring->fail_reads(true);
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, stored_row(), short_retry));
    ASSERT_TRUE(loaded);
    auto const& store = *loaded;
    keyring->hold(true);
    keyring->fail_reads(false);
    ASSERT_TRUE(testing::eventually([&] { return keyring->held_calls() == 1; })) << "the retry's look-up is held";

    testing::CaptureLog log;
    store->write_tokens_at_exit(test::time_net(std::chrono::seconds(20)));
    for (auto const& event : log.with_target("tarvex::config"))
        EXPECT_EQ(event.message.find("exit's bound"), std::string::npos) << "the quit waited for the store";
    EXPECT_EQ(keyring->held_calls(), 1u) << "the quit asked the store nothing";
    keyring->hold(false);
    ASSERT_TRUE(testing::eventually([&] { return keyring->held_calls() == 0; }));
}

// A credential store that does not answer holds only the call that asked it: a settings save
// meanwhile neither waits for a retry's look-up nor for a sign-in's write.
TEST_F(SettingsStoreTest, NoSaveWaitsForACredentialStoreCall)
{
    struct Case {
        char const* name;
        bool retry_looks_up; // else a sign-in's write is the call held
    };
    for (auto const& c : {Case{"a retry's look-up", true}, Case{"a sign-in's write", false}}) {
        SCOPED_TRACE(c.name);
        keyring->fail_reads(c.retry_looks_up);
        auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, stored_row(), short_retry));
        ASSERT_TRUE(loaded);
        auto const& store = *loaded;
        keyring->fail_reads(false);
        keyring->hold(true);
        std::future<Result<AppSettings>> sign_in;
        if (!c.retry_looks_up) {
            auto record = store->read_app_settings();
            record.device_token = "access-" + std::string(c.name);
            sign_in = asio::co_spawn(runtime.io(), store->persist_app_settings(record), asio::use_future);
        }
        ASSERT_TRUE(testing::eventually([&] { return keyring->held_calls() > 0; })) << "the store is asked";

        auto save = [&] {
            auto current = store->read_app_settings();
            auto incoming = public_settings_view(current);
            incoming.locale = incoming.locale == "en-US" ? "zh-CN" : "en-US";
            return asio::co_spawn(runtime.io(), store->persist_app_settings(merge_settings_update(current, incoming)),
                                  asio::use_future);
        };
        auto saved = c.retry_looks_up ? save() : std::future<Result<AppSettings>>();
        if (!c.retry_looks_up) {
            // The sign-in's own save has taken its revision; the next save starts from it.
            ASSERT_TRUE(testing::eventually([&] { return store->read_app_settings().device_token.has_value(); }));
            saved = save();
        }
        // Far above a save's work, far below a store that never answers.
        bool const done = saved.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) == std::future_status::ready;
        keyring->hold(false);
        ASSERT_TRUE(done) << "the save waited for the credential store";
        auto result = saved.get();
        EXPECT_TRUE(result) << format_app_error(result.error());
        if (sign_in.valid()) {
            EXPECT_TRUE(sign_in.get());
        }
        // The retry still waiting lets go of the store before the next case.
        ASSERT_TRUE(testing::eventually([&] { return keyring->held_calls() == 0; }));
    }
}

TEST_F(SettingsStoreTest, StartUpWithoutAnyWritableCredentialStoreStillScrubsTheRow)
{
    keyring->fail_writes(true);
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens,
                                                   serialize_app_settings(signed_in_record())));
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->read_app_settings().device_token, "access-token-value");
    EXPECT_EQ(stored_row()->find("token-value"), std::string::npos);
}

TEST_F(SettingsStoreTest, StartUpKeepsOneInstallId)
{
    // No row: the initial record is written once, so its id survives the next start.
    auto first = run(runtime, load_settings_store(runtime, engine->writer(), tokens, std::nullopt));
    ASSERT_TRUE(first);
    auto id = (*first)->read_app_settings().install_id;
    EXPECT_EQ(stored_record().install_id, id);
    auto second = run(runtime, load_settings_store(runtime, engine->writer(), tokens, stored_row()));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->read_app_settings().install_id, id);

    // A row without the key gets one id, written back at once.
    auto without_id = json::parse(*stored_row());
    without_id.erase("install_id");
    auto third = run(runtime, load_settings_store(runtime, engine->writer(), tokens, without_id.dump()));
    ASSERT_TRUE(third);
    auto made = (*third)->read_app_settings().install_id;
    EXPECT_NE(made, id);
    EXPECT_EQ(stored_record().install_id, made);

    // A row that already has everything is not written again.
    auto revision = stored_record().settings_revision;
    auto fourth = run(runtime, load_settings_store(runtime, engine->writer(), tokens, stored_row()));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(stored_record().settings_revision, revision);
}

TEST_F(SettingsStoreTest, StartUpRefusesAnUnreadableRow)
{
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, std::string(R"({"locale":1})")));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), AppErrorKind::Config);
    EXPECT_TRUE(loaded.error().message().starts_with("AppSettings 解析失败: ")) << loaded.error().message();
}

TEST_F(SettingsStoreTest, StartUpReadsARowWithTheModeAsAnObjectAndRefusesADeepOne)
{
    // The object form of the mode was once read through a proxy that died before its key was used.
    auto row = json::parse(serialize_app_settings(default_app_settings()));
    row["agent_permission_mode"] = json::parse(R"({"full_access":null})");
    auto loaded = run(runtime, load_settings_store(runtime, engine->writer(), tokens, row.dump()));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ((*loaded)->read_app_settings().agent_permission_mode, ChatPermissionMode::FullAccess);

    // A damaged row nested far past the limit is refused like any unreadable row, not a crash.
    auto deep = R"({"extra":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto refused = run(runtime, load_settings_store(runtime, engine->writer(), tokens, deep));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "AppSettings 解析失败: arrays and objects nested deeper than 128 levels");
}

} // namespace
} // namespace tarvex::config
