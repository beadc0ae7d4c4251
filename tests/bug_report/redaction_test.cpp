#include "bug_report/redaction.hpp"

#include "support/linear_cost.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::bug_report {
namespace {

TEST(RedactText, RulesRewriteSecretsAndKeepTheRest) {
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        {"", ""},
        {"nothing to hide here", "nothing to hide here"},
        {"mail Alice.B@Example.COM today", "mail [REDACTED_EMAIL] today"},
        {R"({"PassWord" : "hunter2", "user":"x"})", R"({"PassWord":"[REDACTED]", "user":"x"})"},
        {"mytoken=value&next=1", "mytoken=[REDACTED]&next=1"},
        {"GET /cb?code=abc123&session=s1#frag ok", "GET /cb?code=[REDACTED]&session=[REDACTED]#frag ok"},
        {"Authorization: Bearer    abc.DEF-123_x", "Authorization: Bearer [REDACTED]"},
        {"t eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2Q end", "t [REDACTED_JWT] end"},
        {"disk-usage and sk-live_123", "disk-[REDACTED] and sk-[REDACTED]"},
        {"see https://example.com/a?b=c now", "see [REDACTED_URL] now"},
        // The user information of a URL of any scheme, the password's "@" included.
        {"get ftp://user:pw@10.1.2.3/file", "get ftp://[REDACTED]@10.1.2.3/file"},
        {"redis://:pw@localhost:6379/0 down", "redis://[REDACTED]@localhost:6379/0 down"},
        {"(postgresql://app:p@ss@db.example.org/x)", "(postgresql://[REDACTED]@db.example.org/x)"},
        {"SSH://git@host.example.com:repo", "SSH://[REDACTED]@host.example.com:repo"},
        {"http://u:pw@127.0.0.1:8080/v1", "[REDACTED_URL]"},
        // An "@" past the authority is no user information.
        {"ftp://10.1.2.3/a@b and smtp://relay:25", "ftp://10.1.2.3/a@b and smtp://relay:25"},
        {"open \\\\server\\share\\file.txt|rest", "open [REDACTED_PATH]|rest"},
        {"at (C:\\Program Files\\Tarvex\\x.exe) line 4\nnext", "at ([REDACTED_PATH]\nnext"},
        {"/usr/local/bin", "[REDACTED_PATH]"},
        {"/datastore", "[REDACTED_PATH]store"},
        {"cd /home/alice/project\" done", "cd [REDACTED_PATH]\" done"},
        {"call 0123456789 now", "call [REDACTED_PHONE] now"},
        {"epoch 1722400245123", "epoch [REDACTED_PHONE]"},
        {"id 123456789 stays", "id 123456789 stays"},
        {"call +86 (138) 0013-8000 now", "call [REDACTED_PHONE] now"},
        // Full-width digits are digits too.
        {"电话 １３８００１３８０００ 谢谢", "电话 [REDACTED_PHONE] 谢谢"},
        {"token=abc\u3000next", "token=[REDACTED]\u3000next"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
    }
}

TEST(RedactText, TimestampsPassUnchanged) {
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        {"at 2026-07-31 10:30:45 user a@b.io", "at 2026-07-31 10:30:45 user [REDACTED_EMAIL]"},
        {"10:30:45 and 20260731 103045", "10:30:45 and 20260731 103045"},
        {"2026-07-31T10:30:45Z", "2026-07-31T10:30:45Z"},
        {"2026-07-31T10:30:45.123+08:00 sk-abc", "2026-07-31T10:30:45.123+08:00 sk-[REDACTED]"},
        // Inside a span a rule replaces, the timestamp goes with it.
        {"file /tmp/log 2026-07-31 10:30:45", "file [REDACTED_PATH]"},
        // A placeholder written in the input is filled only when this call protected that index.
        {"\uE000TS0\uE001 at 10:30", "10:30 at 10:30"},
        {"\uE000TS5\uE001 at 10:30", "\uE000TS5\uE001 at 10:30"},
        {"\uE000TS00\uE001 at 10:30", "\uE000TS00\uE001 at 10:30"},
        {"\uE000\uE000TS0\uE001\uE001 at 10:30", "\uE00010:30\uE001 at 10:30"},
        {"\uE000TS0 at 10:30", "\uE000TS0 at 10:30"},
        // Not a timestamp without word boundaries (CJK letters are word characters): the digits
        // are then read by the rules as any digits are.
        {"时间 20260731 103045", "时间 20260731 103045"},
        {"时间20260731 103045", "时间[REDACTED_PHONE]"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
    }
}

TEST(RedactText, IdsOfTheProgramPassUnchangedAndPhoneNumbersDoNot) {
    // UUID text whose groups are all or mostly digits: the phone rule would take their last group.
    std::string const incident = "6f1d2c3b-4a5e-4f60-8a7b-123456789012";
    std::string const digits = "01234567-8901-4234-8567-890123456789";
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        {"incident " + incident + " failed", "incident " + incident + " failed"},
        {R"({"incidentId":")" + incident + R"("})", R"({"incidentId":")" + incident + R"("})"},
        {"executionId=" + digits, "executionId=" + digits},
        {"run " + digits + ", session " + incident, "run " + digits + ", session " + incident},
        {"project-trust:" + digits + " abort-" + incident, "project-trust:" + digits + " abort-" + incident},
        {"会话" + digits + "已结束", "会话" + digits + "已结束"},
        // A phone number beside an id is still one.
        {incident + " 13800138000", incident + " [REDACTED_PHONE]"},
        {"call 13800138000 re " + digits, "call [REDACTED_PHONE] re " + digits},
        {"order 1234-5678-9012 ok", "order [REDACTED_PHONE] ok"},
        // Glued to a letter or digit it is no id of ours, and its digits are read as any digits.
        {"x" + incident, "x6f1d2c3b-4a5e-4f60-8a7b-[REDACTED_PHONE]"},
        // A placeholder written in the input is filled when this call protected that index.
        {"\uE000ID0\uE001 " + incident, incident + " " + incident},
        {"\uE000ID1\uE001 " + incident, "\uE000ID1\uE001 " + incident},
        // The rules before the phone rule still take what holds an id.
        {"GET https://cloud.example/runs/" + incident, "GET [REDACTED_URL]"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
    }
}

TEST(RedactText, SecretsUnderAnyKeyEndingInASecretWordAreHidden) {
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        // The JSON value is a JSON string: an escaped quote does not end it early.
        {R"({"access_token":"a\"b","x":1})", R"({"access_token":"[REDACTED]","x":1})"},
        {R"({"Client-Secret" : "s", "api_key":"k"})", R"({"Client-Secret":"[REDACTED]", "api_key":"[REDACTED]"})"},
        {R"({"private_key":""})", R"({"private_key":"[REDACTED]"})"},
        {R"({"clientCredentials":"c"})", R"({"clientCredentials":"[REDACTED]"})"},
        // AWS's secret key under the names its credential documents and shared files give it.
        {R"({"AccessKeyId":"AKID","SecretAccessKey":"wJal/r+x"})", R"({"AccessKeyId":"AKID","SecretAccessKey":"[REDACTED]"})"},
        {"aws_secret_access_key=wJal/r&x=1", "aws_secret_access_key=[REDACTED]&x=1"},
        // A key that only contains a word keeps its value.
        {R"({"token_count":"12"})", R"({"token_count":"12"})"},
        {"client_secret=x&y=1", "client_secret=[REDACTED]&y=1"},
        {"apikey=abc passwd=p", "apikey=[REDACTED] passwd=[REDACTED]"},
        {"API-KEY: y", "API-KEY: [REDACTED]"},
        {"X-Api-Key:  live_123, next", "X-Api-Key:  [REDACTED], next"},
        // Keys that need no "sk-" prefix to be secret; a bearer credential keeps its own rule.
        {"Authorization: Bearer abc", "Authorization: Bearer [REDACTED]"},
        {"tokens are fine", "tokens are fine"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(redact_text(c.input), c.expected) << c.input;
    }
}

TEST(SensitiveKeys, NamesAreComparedByTheirLettersAndDigits) {
    struct Case {
        std::string key;
        bool sensitive;
    };
    Case const cases[] = {
        {"api_key", true},           {"X-Api-Key", true},     {"clientCredentials", true}, {"credential", true},
        {"Retry-After-Seconds", false}, {"retryAfterSeconds", false}, {"keyboard", false},  {"stderr", true},
        {"x-user-email", true},      {"Request-Body", true},  {"accessToken", true},       {"AUTHORIZATION", true},
        {"incident_id", false},      {"errorCode", false},    {"schema_version", false},   {"message", false},
        {"status", false},           {"session_id", false},   {"用户token", true},        {"名字", false},
        {"", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_sensitive_user_data_key(c.key), c.sensitive) << c.key;
    }
}

TEST(RedactField, UserDataNamesHideAnyValueAndOtherTextsAreRedacted) {
    for (auto const& value : {nlohmann::json(1), nlohmann::json(true), nlohmann::json(nullptr),
                              nlohmann::json::array({1}), nlohmann::json{{"a", 1}}, nlohmann::json("x")}) {
        EXPECT_EQ(redact_field_value("error", value), "[REDACTED_USER_DATA]") << value.dump();
    }
    nlohmann::json const object = {{"email", "a@b.io"}};
    EXPECT_EQ(redact_field_value("status", object), object);
    EXPECT_EQ(redact_field_value("status", "mail a@b.io"), "mail [REDACTED_EMAIL]");
    EXPECT_EQ(redact_field_text("workingDir", "/home/x"), "[REDACTED_USER_DATA]");
    EXPECT_EQ(redact_field_text("operation", "/home/x"), "[REDACTED_PATH]");
}

TEST(RedactText, CapsByCharacters) {
    std::string const exact(redacted_text_max_chars, 'a');
    EXPECT_EQ(redact_text(exact), exact);
    EXPECT_EQ(redact_text(exact + "b"), exact + "...[TRUNCATED]");
    std::string wide;
    for (std::size_t i = 0; i < redacted_text_max_chars; ++i) {
        wide += "界";
    }
    EXPECT_EQ(redact_text(wide), wide);
    EXPECT_EQ(redact_text(wide + "界"), wide + "...[TRUNCATED]");
    // The cut never splits a character: 15999 ASCII characters and a three-byte one at the edge.
    std::string const edge = std::string(redacted_text_max_chars - 1, 'a') + "界";
    EXPECT_EQ(redact_text(edge), edge);
    EXPECT_EQ(redact_text(edge + "b"), edge + "...[TRUNCATED]");
}

TEST(RedactText, InvalidUtf8IsReadAsReplacementCharacters) {
    EXPECT_EQ(redact_text("a\xFF b"), "a\uFFFD b");
}

// A pasted log of timestamps and ids, each protected and put back: 10x the lines cost about
// 10x, and the 10,000 lines that took seconds take a fraction of one.
TEST(RedactText, ManyProtectedSpansCostTheirLength) {
    auto const log = [](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += "2026-07-31 10:30:45 run 6f1d2c3b-4a5e-4f60-8a7b-12345678" + std::to_string(1000 + i % 9000) +
                    " step done\n";
        return text;
    };
    auto const small = log(1'000);
    EXPECT_EQ(redact_text(small), small.substr(0, 16000) + "...[TRUNCATED]") << "nothing of it is a secret";
    EXPECT_LT(test::cost_ratio(1'000, log, [](std::string const& text) { (void)redact_text(text); }),
              test::linear_ratio_bound);
    auto const large = log(10'000);
    EXPECT_LT(test::seconds_of([&] { (void)redact_text(large); }), test::time_net_seconds(2.0));
}

} // namespace
} // namespace tarvex::bug_report
