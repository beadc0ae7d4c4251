// The pure pieces of the account service: error details, failure codes, token claims, records,
// display names, the sign-in result, the callback reading and the remembered-password name.

#include <variant>

#include <gtest/gtest.h>

#include "auth/account.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/remembered_password.hpp"
#include "support/fake_cloud.hpp"
#include "core/crypto.hpp"

namespace tarvex::auth {
namespace {

using nlohmann::json;
using testing::make_jwt;

// A string detail is passed on as it is. In a list, each object becomes its loc parts joined by
// dots, then its msg, and entries are joined with "; "; an empty loc leaves just the msg, and the
// bare 7 is skipped. Within a loc, strings and integers stay while 1.5 and {} drop out, giving
// "body.-3". A detail with nothing readable in it is returned as its JSON text, so [1,2] stays
// "[1,2]". A body without the key, or one that is no object, gives "unknown error".
TEST(AccountErrorDetail, ReadsEveryShapeOfDetail)
{
    struct Case {
        char const* body;
        char const* detail;
    } const cases[] = {
        {R"({"detail":"web_login_required"})", "web_login_required"},
        {R"({"detail":[{"loc":["body","email"],"msg":"field required"},{"loc":[],"msg":"bad"},7]})",
         "body.email: field required; bad"},
        {R"({"detail":[{"loc":["body",-3,1.5,{}],"msg":"m"}]})", "body.-3: m"},
        {R"({"detail":[1,2]})", "[1,2]"},
        {R"({"detail":[]})", "[]"},
        {R"({"detail":null})", "null"},
        {R"({"detail":{"a":1}})", R"({"a":1})"},
        {R"({"other":1})", "unknown error"},
        {R"([1])", "unknown error"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(account_error_detail(json::parse(c.body)), c.detail) << c.body;
}

// The same status can lead to different codes depending on how the request failed: 404 with an
// unreadable body is Cloud2102, but 404 with a readable refusal is Cloud2101. Known service texts
// come before the status, so invalid_email_or_password gives Auth1008 even on a 500. That match is
// case-sensitive: the capitalised spelling on a 401 falls through to Auth1006.
TEST(AccountFailureCode, KindStatusAndServiceTextChooseTheCode)
{
    struct Case {
        AccountRequestFailure failure;
        DesktopErrorCode expected;
    };
    auto status = [](int code, std::string detail) { return http_status_failure_of(code, detail, "http://x/me"); };
    Case const cases[] = {
        {classify_send_failure(AppError::io(IoErrorKind::Other, "refused")), DesktopErrorCode::Net2001},
        {classify_send_failure(AppError::timeout("slow")), DesktopErrorCode::Net2002},
        {response_parse_failure(401, "html"), DesktopErrorCode::Auth1006},
        {response_parse_failure(408, "html"), DesktopErrorCode::Net2002},
        {response_parse_failure(502, "html"), DesktopErrorCode::Cloud2101},
        {response_parse_failure(404, "html"), DesktopErrorCode::Cloud2102},
        {response_parse_failure(200, "empty"), DesktopErrorCode::Cloud2102},
        {status(401, " refresh_token_revoked "), DesktopErrorCode::Auth1006},
        {status(403, "web_login_required"), DesktopErrorCode::Auth1005},
        {status(500, "invalid_email_or_password"), DesktopErrorCode::Auth1008},
        {status(401, "Invalid_Email_Or_Password"), DesktopErrorCode::Auth1006},
        {status(408, "x"), DesktopErrorCode::Net2002},
        {status(404, "not found"), DesktopErrorCode::Cloud2101},
    };
    for (auto const& c : cases) {
        // Each row passes the same operation name and the same Auth1006, so differences between
        // the results come from the failure alone.
        auto fault = account_failure_to_command_error(c.failure, "auth.profile.read", DesktopErrorCode::Auth1006);
        EXPECT_EQ(fault.code, c.expected) << c.failure.error.message();
    }
    // The message is built from address, status and detail, and its exact wording is pinned here,
    // including the Chinese text between address and status.
    auto message = status(404, "not found").error.message();
    EXPECT_EQ(message, "http://x/me 返回 404: not found");
}

TEST(AccessTokenClaims, ReadOnlyWellFormedTokens)
{
    // A negative expiry is still a valid claim. Reading the token does not compare it with the
    // clock; that is left to whoever uses the value.
    auto good = make_jwt({{"exp", -5}, {"sub", "u-1"}});
    EXPECT_EQ(jwt_expiry_claim(good), -5);
    EXPECT_EQ(jwt_subject_claim(good), "u-1");

    // Cuts out the middle segment, between the first and the last dot. Reusing a payload that is
    // known to decode means the segment-count and padding rows below fail for their shape, not for
    // their content.
    auto payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
    // The expiry must be a JSON integer that fits a signed 64-bit value. The quoted number fails
    // on type, 1.7e9 is a floating point number to the parser although it is whole, and
    // 18446744073709551615 is 2^64 - 1, beyond the signed range.
    std::string const refused[] = {
        make_jwt({{"exp", "1700000000"}}),
        make_jwt({{"exp", 1.7e9}}),
        make_jwt({{"exp", 18446744073709551615ull}}),
        "a." + payload,                        // two segments
        "a." + payload + ".b.c",               // four segments
        "a." + payload + "==.b",               // padding
        "a.!!!!.b",                             // outside the alphabet
        "a." + std::string("bm90IGpzb24") + ".b", // "not json"
    };
    for (auto const& token : refused)
        EXPECT_FALSE(jwt_expiry_claim(token)) << token;
    // The subject is equally strict: a number is refused, not turned into text.
    EXPECT_FALSE(jwt_subject_claim(make_jwt({{"sub", 5}})));
}

TEST(DisplayName, NormalisesOrRefuses)
{
    // Each of these characters takes three bytes in UTF-8, so forty make 120 bytes. That this name
    // passes and one more character fails shows the limit of 40 counts characters, not bytes.
    std::string cjk40;
    for (int i = 0; i < 40; ++i)
        cjk40 += "名";
    // Runs of ordinary or ideographic spaces (U+3000) shrink to one plain space, and the ends are
    // trimmed. Tabs, line feeds, U+0085 and U+2028 refuse the whole name, even at its end, where
    // trimming might otherwise have hidden them. A name of spaces alone is refused as well.
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    } const cases[] = {
        {"  Ada   Lovelace  ", "Ada Lovelace"},
        {"Ada\u3000\u3000Lovelace", "Ada Lovelace"},
        {"Ada\tLovelace", std::nullopt},
        {"Ada\nLovelace", std::nullopt},
        {"Ada\u2028", std::nullopt},
        {"Ada\u0085", std::nullopt},
        {"   ", std::nullopt},
        {cjk40, cjk40},
        {cjk40 + "名", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_display_name(c.name), c.expected) << c.name;
}

TEST(AccountProfileRecord, ReadsObjectsAndArraysStrictly)
{
    // Reading keeps the text untouched, blanks included, and ignores the unknown avatar key.
    // Trimming happens later, in confirmed_display_name.
    auto profile = read_account_profile(json::parse(
        R"({"id":"u","email":"e","profile_status":"complete","display_name":"  N  ","display_name_confirmed_at":" t ","avatar":"x"})"));
    ASSERT_TRUE(profile);
    // Comparing the dumped text also pins the key order, which is not alphabetical as a plain
    // nlohmann::json object would give. The absent update time is written as null instead of being
    // left out.
    EXPECT_EQ(account_profile_to_json(*profile).dump(),
              R"({"id":"u","email":"e","display_name":"  N  ","display_name_confirmed_at":" t ","display_name_updated_at":null,"profile_status":"complete"})");
    auto confirmed = confirmed_display_name(*profile);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->display_name, "N");
    EXPECT_EQ(confirmed->confirmed_at, "t");

    // A record may come as an object or as an array in field order, and the array must have
    // exactly six elements: five and seven fail with different texts. For the required email, null
    // and absence are different errors too.
    struct Case {
        char const* body;
        char const* error;
    } const refused[] = {
        {R"({"id":"u","email":null,"profile_status":"x"})", "invalid type: null, expected a string"},
        {R"({"id":"u"})", "missing field `email`"},
        {R"(["u","e",null,null,null])", "invalid length 5, expected struct AccountProfile with 6 elements"},
        {R"(["u","e",null,null,null,"c",7])", "invalid length 7, expected fewer elements in array"},
        {R"("profile")", "invalid type: string \"profile\", expected struct AccountProfile"},
    };
    for (auto const& c : refused) {
        auto read = read_account_profile(json::parse(c.body));
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(record_failure_text(read.error()), c.error);
    }
    // In array form the three nulls fill display name, confirmation time and update time, the
    // fields that may be empty.
    EXPECT_TRUE(read_account_profile(json::parse(R"(["u","e",null,null,null,"complete"])")));

    // A confirmation needs a time that is not blank and a status of exactly "complete"; the
    // capitalised "Complete" below does not count.
    AccountProfile blank_time{"u", "e", "N", "   ", std::nullopt, "complete"};
    EXPECT_FALSE(confirmed_display_name(blank_time));
    AccountProfile other_case{"u", "e", "N", "t", std::nullopt, "Complete"};
    EXPECT_FALSE(confirmed_display_name(other_case));
}

TEST(ReferralRecord, AnswersTheDocumentedKeysOnly)
{
    // The input carries four keys the shape does not list: reward, first_paid_at, nick and
    // paid_invites. They must be gone from the output, while listed optional keys that are missing
    // come back as null. Counts are signed, so -1 passes.
    auto overview = read_record(json::parse(R"({"code":"C","link":"L","status":"s","reward":1,
        "bound_referral":{"code":"B","referrer_user_id":"r","status":"ok","first_paid_at":"t","nick":"n"},
        "stats":{"total_invites":3,"successful_invites":-1,"pending_invites":0,"paid_invites":2}})"),
                                referral_overview_shape());
    ASSERT_TRUE(overview) << overview.error().message();
    EXPECT_EQ(overview->dump(),
              R"({"code":"C","link":"L","status":"s","bound_referral":{"code":"B","referrer_user_id":"r","referrer_email":null,"status":"ok","success_stage":null,"registered_at":null,"logged_in_at":null,"first_message_at":null},"stats":{"total_invites":3,"successful_invites":-1,"pending_invites":0}})");

    // Nested records accept the array form as well: [1,2,3] is read as total, successful and
    // pending invites.
    auto from_array = read_record(json::parse(R"(["C","L","s",null,[1,2,3]])"), referral_overview_shape());
    ASSERT_TRUE(from_array) << from_array.error().message();
    EXPECT_TRUE((*from_array)["bound_referral"].is_null());

    // An optional bound_referral may be null or absent, but once present it must be complete,
    // hence the complaint about its status. 3.0 is refused as a count although it is whole, and
    // the array form may not leave out trailing elements.
    struct Case {
        char const* body;
        char const* error;
    } const refused[] = {
        {R"({"code":"C","link":"L","status":"s","stats":{"total_invites":1,"successful_invites":1}})",
         "missing field `pending_invites`"},
        {R"({"code":"C","link":"L","status":"s","stats":{"total_invites":3.0,"successful_invites":1,"pending_invites":1}})",
         "invalid type: floating point `3.0`, expected i64"},
        {R"({"code":"C","link":"L","status":"s","bound_referral":{"code":"B","referrer_user_id":"r"},"stats":[1,2,3]})",
         "missing field `status`"},
        {R"(["C","L","s",null])", "invalid length 4, expected struct ReferralOverview with 5 elements"},
    };
    for (auto const& c : refused) {
        auto read = read_record(json::parse(c.body), referral_overview_shape());
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(record_failure_text(read.error()), c.error);
    }
}

TEST(SignInResult, FollowsTheAnswer)
{
    auto token = make_jwt({{"exp", 1700000000}, {"sub", "sub-1"}});
    // An id that is present wins even when empty: user_id stays "" although the token's subject is
    // sub-1. The expiry comes from the token's own claim. The reply trims the name, keeps the
    // blanks around the confirmation time, and turns a blank suggestion into null.
    auto complete = build_sign_in_result(json{{"tokens", {{"access_token", token}}},
                                              {"user",
                                               {{"id", ""},
                                                {"display_name", "  Ada "},
                                                {"display_name_confirmed_at", " t "},
                                                {"display_name_suggestion", "  "}}}});
    EXPECT_EQ(complete.dump(),
              R"({"user_id":"","user_email":"","access_token_expires_at":1700000000,"display_name":"Ada","display_name_confirmed_at":" t ","profile_status":"complete","display_name_suggestion":null})");

    // Top-level tokens are stored but not read for the reply; a half pair is no pair.
    auto partial = build_sign_in_result(json{{"access_token", token},
                                             {"user", {{"display_name", "Ada"}, {"display_name_suggestion", " Bo "}}}});
    // With the top-level token unread, the expiry is 0 and there is no subject to fall back on.
    // The name lacks its confirmation time, so both are null and the status asks for a name.
    EXPECT_EQ(partial.dump(),
              R"({"user_id":"","user_email":"","access_token_expires_at":0,"display_name":null,"display_name_confirmed_at":null,"profile_status":"needs_display_name","display_name_suggestion":"Bo"})");
    // Without a user object the token's subject supplies the id.
    EXPECT_EQ(build_sign_in_result(json{{"tokens", {{"access_token", token}}}})["user_id"], "sub-1");
}

// An integer that fits a signed 64-bit value is taken as it is, -5 included; no range is checked.
// 120.0, "120", a missing key and 9223372036854775808, which is 2^63 and one too large, all give
// 300.
TEST(OtpChallenge, ExpiryFallsBackTo300)
{
    struct Case {
        char const* body;
        std::int64_t expires_in;
    } const cases[] = {
        {R"({"challenge_token":"c","expires_in":120})", 120},  {R"({"challenge_token":"c","expires_in":-5})", -5},
        {R"({"challenge_token":"c","expires_in":120.0})", 300}, {R"({"challenge_token":"c","expires_in":"120"})", 300},
        {R"({"challenge_token":"c"})", 300},                   {R"({"challenge_token":"c","expires_in":9223372036854775808})", 300},
    };
    for (auto const& c : cases)
        EXPECT_EQ((*read_otp_challenge(json::parse(c.body)))["expires_in"], c.expires_in) << c.body;
    // The challenge token has no fallback: null refuses the whole answer. Unlike the records
    // above, an array is refused too.
    EXPECT_FALSE(read_otp_challenge(json::parse(R"({"challenge_token":null})")));
    EXPECT_FALSE(read_otp_challenge(json::parse(R"([1])")));
}

TEST(GoogleCallback, ReadsTheFirstLineOnly)
{
    using Outcome = std::variant<CallbackCode, CallbackFailure>;
    auto code_of = [](Outcome const& outcome) -> std::string {
        auto const* code = std::get_if<CallbackCode>(&outcome);
        return code ? code->code : "<failure>";
    };
    // A code outcome is reported as TimedOut, which no row below expects, so a callback accepted
    // by mistake shows up as a mismatch.
    auto failure_of = [](Outcome const& outcome) {
        auto const* failure = std::get_if<CallbackFailure>(&outcome);
        return failure ? *failure : CallbackFailure::TimedOut;
    };
    auto parse = [](std::string target) { return parse_google_callback("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "s1"); };

    // A blank code is passed over in favour of a usable one, whichever comes first.
    EXPECT_EQ(code_of(parse("/oauth/google?code=%20&code=abc&state=s1")), "abc");
    EXPECT_EQ(code_of(parse("/oauth/google?code=abc&code=%20&state=s1")), "abc");
    EXPECT_EQ(code_of(parse("/oauth/google?code=a+b&state=s1")), "a b");
    // %4a decodes to J, while the malformed %zz stays as literal text and does not spoil the rest
    // of the value.
    EXPECT_EQ(code_of(parse("/oauth/google?code=%4a%zz&state=s1")), "J%zz");
    // The query decides, not the path: a code with the right state is accepted at any of the paths
    // tried here.
    EXPECT_EQ(code_of(parse("/favicon.ico?code=c&state=s1")), "c");
    EXPECT_EQ(failure_of(parse("/oauth/google?code=c&state=other")), CallbackFailure::StateMismatch);
    // The state is compared before the error is looked at, so an error with a foreign state is a
    // mismatch. With the right state, the next row shows that an error outranks a code sent
    // alongside it.
    EXPECT_EQ(failure_of(parse("/oauth/google?error=access_denied&state=other")), CallbackFailure::StateMismatch);
    EXPECT_EQ(failure_of(parse("/oauth/google?error=access_denied&state=s1&code=c")), CallbackFailure::AccessDenied);
    EXPECT_EQ(failure_of(parse("/oauth/google?error=server_error&state=s1")), CallbackFailure::ProviderError);
    EXPECT_EQ(failure_of(parse("/oauth/google?state=s1&code=")), CallbackFailure::MissingCode);
    // Not the callback at all: the wait goes on.
    EXPECT_EQ(failure_of(parse("/favicon.ico")), CallbackFailure::Unrelated);
    EXPECT_EQ(failure_of(parse("/oauth/google?x=1")), CallbackFailure::Unrelated);
    EXPECT_EQ(failure_of(parse_google_callback("", "s1")), CallbackFailure::Unrelated);
}

TEST(GoogleStart, EncodesTheRedirectAndChallenge)
{
    auto verifier = new_pkce_verifier();
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto challenge = pkce_challenge(verifier);
    ASSERT_TRUE(challenge);
    // SHA-256 yields 32 bytes, which base64 writes as 43 characters plus one "=" of padding; the
    // padding is dropped.
    EXPECT_EQ(challenge->size(), 43u);
    EXPECT_EQ(challenge->find_first_of("=+/"), std::string::npos);
    // Worked out independently: base64url(SHA-256(verifier)) without padding.
    EXPECT_EQ(*pkce_challenge("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "qK5ubukpq-o6_PxSWMjM1vhSc-DUYm0mxyefMlD3fI4");
    // PKCE allows verifiers of 43 to 128 characters; these two lie one step outside each end.
    EXPECT_FALSE(pkce_challenge(std::string(42, 'a')));
    EXPECT_FALSE(pkce_challenge(std::string(129, 'a')));

    // All trailing slashes of the base go before the path is added. The redirect travels as a
    // query value, so its colons and slashes are percent-encoded.
    EXPECT_EQ(google_start_url("https://c.example///", "http://127.0.0.1:53117/oauth/google", "abc"),
              "https://c.example/auth/google/start?client=desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A53117%2Foauth%2Fgoogle"
              "&code_challenge=abc&code_challenge_method=S256");
    // A plus must become %2B, because form decoding would read a bare one as a space. The accented
    // letter is encoded as its two UTF-8 bytes.
    EXPECT_EQ(wechat_poll_url("https://c/", "a b/c", "x+\u00e9"),
              "https://c/auth/wechat/poll?session=a%20b%2Fc&poll_token=x%2B%C3%A9");
}

TEST(RememberedPassword, AccountNameHidesTheAddress)
{
    // The address is trimmed, the ideographic space included, and lower-cased before hashing, so
    // differently typed forms of one address find the same entry.
    auto name = remembered_password_account("  Ada@Example.COM \u3000");
    ASSERT_TRUE(name);
    auto digest = sha256(std::string_view("ada@example.com"));
    EXPECT_EQ(*name, "remembered_login_password:" + hex_lower(std::span<std::uint8_t const>(digest)));
    // The prefix has 26 characters and the hex digest 64, so the length does not depend on the
    // address.
    EXPECT_EQ(name->size(), 90u);
    // Lower-casing covers ASCII letters alone: the accented capital and small letters give
    // different names.
    EXPECT_NE(remembered_password_account("Éva@x"), remembered_password_account("éva@x"));
    EXPECT_FALSE(remembered_password_account(" \t "));
}

} // namespace
} // namespace tarvex::auth
