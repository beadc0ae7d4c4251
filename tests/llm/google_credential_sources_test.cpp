// Google application-default credentials beyond key files, against one loopback fake that plays
// the metadata server, an STS token exchange, the IAM Credentials API, a subject token URL, an
// OAuth token endpoint and Vertex, which answers with the name of the token it was sent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/chat_client/google_auth.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/form_fields.hpp"
#include "support/held_reader.hpp"

namespace tarvex::testing {
namespace {

using namespace llm::chat_client;
using nlohmann::json;

constexpr std::string_view subject = "subject-token-0123456789";
constexpr std::string_view audience = "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/q";
constexpr std::string_view jwt_type = "urn:ietf:params:oauth:token-type:jwt";
constexpr std::string_view impersonation_path =
    "/iam/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com:generateAccessToken";

// The tokens the fake hands out, by what Vertex answers when it receives each.
std::map<std::string, std::string> const token_names{{"metadata-token-0123456789", "metadata"},
                                                     {"user-token-0123456789", "authorized user"},
                                                     {"federated-token-0123456789", "federated"},
                                                     {"impersonated-token-0123456789", "impersonated"}};

class GoogleSources : public ::testing::Test {
protected:
    GoogleSources()
    {
        for (auto name : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "GCE_METADATA_HOST",
                          "GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "HOME"}) {
            auto const* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        set("HOME", home.path().string());
        set("GCE_METADATA_HOST", cloud.base().substr(std::string("http://").size()));
        cloud.set_handler([this](CloudRequest const& request) { return handle(request); });
    }
    ~GoogleSources() override
    {
        for (auto const& [name, value] : saved_)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
    static void set(std::string const& name, std::string const& value) { ::setenv(name.c_str(), value.c_str(), 1); }

    std::string write(std::string const& name, std::string const& text)
    {
        auto path = home.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path.string();
    }
    std::string program(std::string const& output, int code = 0)
    {
        auto path = write("bin/subject-" + std::to_string(programs_++),
                          "#!/bin/sh\n[ \"$GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE\" = '" + std::string(audience) +
                              "' ] || exit 9\ncat <<'EOF'\n" + output + "\nEOF\necho stderr-secret >&2\nexit " +
                              std::to_string(code) + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    json external(json credential_source, bool impersonated = false) const
    {
        json file{{"type", "external_account"},
                  {"audience", audience},
                  {"subject_token_type", jwt_type},
                  {"token_url", cloud.base() + "/sts/v1/token"},
                  {"credential_source", std::move(credential_source)}};
        if (impersonated)
            file["service_account_impersonation_url"] = cloud.base() + std::string(impersonation_path);
        return file;
    }
    json user() const
    {
        return {{"type", "authorized_user"},
                {"client_id", "client-1"},
                {"client_secret", "client-secret-0123456789"},
                {"refresh_token", "refresh-token-0123456789"},
                {"token_uri", cloud.base() + "/token"}};
    }
    static json program_output(std::string_view token)
    {
        return {{"version", 1}, {"success", true}, {"token_type", jwt_type}, {"id_token", token}};
    }

    CloudAnswer tokens(std::string const& token) const
    {
        return json_answer(200, {{"access_token", token}, {"expires_in", lifetime.load()}, {"token_type", "Bearer"}});
    }
    CloudAnswer handle(CloudRequest const& request)
    {
        auto const& path = request.target;
        if (path == "/computeMetadata/v1/instance/service-accounts/default/token")
            return request.header("metadata-flavor") == "Google" ? tokens("metadata-token-0123456789")
                                                                 : json_answer(403, {});
        if (path == "/token")
            return form_of(request.body)["refresh_token"] == "refresh-token-0123456789"
                       ? tokens("user-token-0123456789")
                       : json_answer(400, {{"error", "invalid_grant"}});
        if (path == "/sts/v1/token") {
            std::this_thread::sleep_for(answer_delay.load());
            auto form = form_of(request.body);
            if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:token-exchange" ||
                form["audience"] != audience || form["subject_token_type"] != jwt_type ||
                form["requested_token_type"] != "urn:ietf:params:oauth:token-type:access_token" ||
                form["scope"] != "https://www.googleapis.com/auth/cloud-platform")
                return json_answer(400, {{"error", "invalid_request"}});
            if (form["subject_token"] != subject)
                return json_answer(400, {{"error", "invalid_grant"},
                                         {"error_description", "bad subject " + form["subject_token"]}});
            return tokens("federated-token-0123456789");
        }
        if (path == "/subject")
            return request.header("x-custom") == "yes" ? json_answer(200, {{"value", subject}})
                                                       : json_answer(403, {{"error", {{"message", "no header"}}}});
        if (path == impersonation_path) {
            auto bearer = request.header("authorization");
            if (refuse_impersonation || (bearer != "Bearer federated-token-0123456789" &&
                                         bearer != "Bearer user-token-0123456789"))
                return json_answer(403, {{"error", {{"message", "denied"}}}});
            auto body = request.json();
            if (body["scope"] != json::array({"https://www.googleapis.com/auth/cloud-platform"}) ||
                body["lifetime"] != "3600s")
                return json_answer(400, {{"error", {{"message", "bad request"}}}});
            auto expires = std::chrono::time_point_cast<std::chrono::seconds>(
                std::chrono::system_clock::now() + std::chrono::seconds(lifetime.load()));
            return json_answer(200, {{"accessToken", "impersonated-token-0123456789"},
                                     {"expireTime", format_rfc3339_utc(expires)}});
        }
        if (path.starts_with("/v1/projects/p/locations/l/publishers/google/models/")) {
            auto bearer = request.header("authorization");
            auto named = bearer.starts_with("Bearer ") ? token_names.find(bearer.substr(7)) : token_names.end();
            auto text = named == token_names.end() ? "unknown token" : named->second;
            return json_answer(200, {{"candidates",
                                      {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}},
                                        {"finishReason", "STOP"}}}}});
        }
        return json_answer(404, {{"error", {{"message", "no such path " + path}}}});
    }

    // The chat client's own entry: the text Vertex answered, or the error's.
    std::string reply(GoogleCredentials credentials = {})
    {
        ServiceTarget target{ChatAdapter::Vertex, "gemini-2.5-pro", cloud.base() + "/v1/projects/p/locations/l/",
                             std::move(credentials)};
        ChatRequest request;
        request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "hi"});
        auto answered = run(runtime, chat(runtime, std::move(target), std::move(request), options));
        if (!answered)
            return "error:" + answered.error().message();
        auto const* text = answered->parts.empty() ? nullptr : std::get_if<TextPart>(&answered->parts.front());
        return text ? text->text : "no text";
    }
    std::size_t fetches(std::string const& prefix) const { return cloud.count(prefix); }

    TempDirectory home;
    Runtime runtime{2, 2};
    ClientOptions options{std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)};
    std::atomic<int> lifetime{3600};
    std::atomic<std::chrono::milliseconds> answer_delay{std::chrono::milliseconds(0)};
    std::atomic<bool> refuse_impersonation{false};
    FakeCloud cloud{[](CloudRequest const&) { return json_answer(500, {}); }};

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    int programs_ = 0;
};

TEST_F(GoogleSources, EachSourceAloneCarriesItsTokenToVertex)
{
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string expected;
    };
    Case const cases[] = {
        {"the metadata server when no file is found", [] {}, "metadata"},
        {"an external account with a text subject file",
         [this] {
             auto file = external({{"file", write("subject.txt", std::string(subject) + "\n")}});
             set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", file.dump()));
         },
         "federated"},
        {"an external account with a JSON subject file",
         [this] {
             auto file = external({{"file", write("subject.json", json{{"id_token", subject}}.dump())},
                                   {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}});
             set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", file.dump()));
         },
         "federated"},
        {"an external account with a subject URL",
         [this] {
             auto file = external({{"url", cloud.base() + "/subject"},
                                   {"headers", {{"X-Custom", "yes"}}},
                                   {"format", {{"type", "json"}, {"subject_token_field_name", "value"}}}});
             set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", file.dump()));
         },
         "federated"},
        {"an external account with an allowed executable",
         [this] {
             auto file = external({{"executable", {{"command", program(program_output(subject).dump()) + " --x"}}}});
             set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", file.dump()));
             set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
         },
         "federated"},
        {"an external account that impersonates a service account",
         [this] {
             auto file = external({{"file", write("subject.txt", std::string(subject))}}, true);
             set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", file.dump()));
         },
         "impersonated"},
        {"an impersonated service account of an authorised user",
         [this] {
             json file{{"type", "impersonated_service_account"},
                       {"service_account_impersonation_url", cloud.base() + std::string(impersonation_path)},
                       {"delegates", json::array()},
                       {"source_credentials", user()}};
             write(".config/gcloud/application_default_credentials.json", file.dump());
         },
         "impersonated"},
    };
    for (auto const& c : cases) {
        ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
        ::unsetenv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES");
        std::filesystem::remove_all(home.path() / ".config");
        c.setup();
        EXPECT_EQ(reply(), c.expected) << c.name;
    }
    for (auto const& request : cloud.requests())
        EXPECT_EQ(request.body.find("stderr-secret"), std::string::npos);
}

TEST_F(GoogleSources, FilesComeBeforeTheMetadataServerInTheirOrder)
{
    auto subject_file = write("subject.txt", std::string(subject));
    write(".config/gcloud/application_default_credentials.json", user().dump());
    EXPECT_EQ(reply(), "authorized user") << "the well-known file before the metadata server";
    set("GOOGLE_APPLICATION_CREDENTIALS", write("external.json", external({{"file", subject_file}}).dump()));
    EXPECT_EQ(reply(), "federated") << "the variable's file before the well-known file";
    auto account_file = write("account.json", external({{"file", subject_file}}, true).dump());
    EXPECT_EQ(reply(GoogleCredentials{std::nullopt, account_file}), "impersonated") << "the account's file first";
    EXPECT_EQ(fetches("/computeMetadata"), 0u);
}

TEST_F(GoogleSources, TokensAreReusedUntilShortlyBeforeTheyExpire)
{
    EXPECT_EQ(reply(), "metadata");
    EXPECT_EQ(reply(), "metadata");
    EXPECT_EQ(fetches("/computeMetadata"), 1u) << "an hour of life: reused";

    set("GOOGLE_APPLICATION_CREDENTIALS",
        write("external.json", external({{"file", write("subject.txt", std::string(subject))}}, true).dump()));
    EXPECT_EQ(reply(), "impersonated");
    EXPECT_EQ(reply(), "impersonated");
    EXPECT_EQ(fetches("/sts"), 1u);
    EXPECT_EQ(fetches("/iam"), 1u);

    // A rewritten file is another credential; four minutes of life are inside the margin.
    lifetime = 240;
    set("GOOGLE_APPLICATION_CREDENTIALS",
        write("external.json", external({{"file", write("subject.txt", std::string(subject))}}).dump()));
    EXPECT_EQ(reply(), "federated");
    EXPECT_EQ(reply(), "federated");
    EXPECT_EQ(fetches("/sts"), 3u);
}

TEST_F(GoogleSources, ConcurrentRequestsShareOneFetch)
{
    set("GOOGLE_APPLICATION_CREDENTIALS",
        write("external.json", external({{"file", write("subject.txt", std::string(subject))}}).dump()));
    answer_delay = std::chrono::milliseconds(300);
    auto both = run(runtime, [](Runtime& rt, ClientOptions options) -> asio::awaitable<std::string> {
        auto first = asio::co_spawn(rt.io(), google_auth::access_token(rt, std::nullopt, options), asio::use_awaitable);
        auto second = asio::co_spawn(rt.io(), google_auth::access_token(rt, std::nullopt, options), asio::use_awaitable);
        auto a = co_await std::move(first);
        auto b = co_await std::move(second);
        co_return (a ? *a : a.error().message()) + "," + (b ? *b : b.error().message());
    }(runtime, options));
    EXPECT_EQ(both, "federated-token-0123456789,federated-token-0123456789");
    EXPECT_EQ(fetches("/sts"), 1u);
}

TEST_F(GoogleSources, FailuresSayWhatFailedWithoutTheirTokens)
{
    auto subject_file = write("subject.txt", std::string(subject));
    std::string const failed = "error:Google authentication failed: ";
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string expected;
    };
    Case const cases[] = {
        {"an executable not allowed",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"executable", {{"command", program("{}")}}}}).dump()));
         },
         failed + "executable credential sources run only with GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1"},
        {"an executable that reports a failure",
         [&] {
             auto output = json{{"version", 1}, {"success", false}, {"code", "401"}, {"message", "denied"}};
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"executable", {{"command", program(output.dump())}}}}).dump()));
             set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
         },
         failed + "the executable failed: 401: denied"},
        {"an executable that exits with an error",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"executable", {{"command", program("{}", 2)}}}}).dump()));
             set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
         },
         failed + "the executable exited with code 2"},
        {"STS refuses the subject token",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"file", write("wrong.txt", "wrong-subject-0123456789")}}).dump()));
         },
         failed + "token endpoint: HTTP 400: invalid_grant: bad subject ***"},
        {"the impersonation endpoint refuses",
         [&] {
             refuse_impersonation = true;
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", external({{"file", subject_file}}, true).dump()));
         },
         failed + "the impersonation endpoint: HTTP 403: denied"},
        {"a subject URL that refuses",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"url", cloud.base() + "/subject"}}).dump()));
         },
         failed + "the subject token URL: HTTP 403: no header"},
        {"a JSON subject without its field",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"file", subject_file},
                                           {"format", {{"type", "json"}, {"subject_token_field_name", "id_token"}}}})
                                     .dump()));
         },
         failed + "the subject token from " + subject_file + " has no \"id_token\""},
        {"a token URL over plain HTTP elsewhere",
         [&] {
             auto file = external({{"file", subject_file}});
             file["token_url"] = "http://sts.example/v1/token";
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", file.dump()));
         },
         failed + "the token_uri of the credentials file must use HTTPS"},
        // Boost.URL reads a port and a path here; the port is what is wrong, not the scheme.
        {"a token URL with a signed port",
         [&] {
             auto file = external({{"file", subject_file}});
             file["token_url"] = "http://127.0.0.1:-1/v1/token";
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", file.dump()));
         },
         failed + "the token_uri of the credentials file has an invalid port"},
        // The user information reads as this machine; the host is sts.example.
        {"a token URL whose user information looks like this machine",
         [&] {
             auto file = external({{"file", subject_file}});
             file["token_url"] = "http://127.0.0.1:1@sts.example/v1/token";
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", file.dump()));
         },
         failed + "the token_uri of the credentials file must use HTTPS"},
        {"a user's token URI with user information",
         [&] {
             auto file = user();
             file["token_uri"] = "https://client:secret@oauth2.example/token";
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", file.dump()));
         },
         failed + "the token_uri of the credentials file must use HTTPS"},
        {"a credential source of another cloud",
         [&] {
             set("GOOGLE_APPLICATION_CREDENTIALS",
                 write("a.json", external({{"environment_id", "aws1"}, {"region_url", "http://x"}}).dump()));
         },
         failed + "credential sources of another cloud (environment_id) are not supported"},
        {"an impersonated account whose source is an external account",
         [&] {
             json file{{"type", "impersonated_service_account"},
                       {"service_account_impersonation_url", cloud.base() + std::string(impersonation_path)},
                       {"source_credentials", external({{"file", subject_file}})}};
             set("GOOGLE_APPLICATION_CREDENTIALS", write("a.json", file.dump()));
         },
         failed + "credentials of type \"external_account\" are not supported as a source"},
        {"no file and no metadata server",
         [&] { set("GCE_METADATA_HOST", "127.0.0.1:1"); },
         failed + "no application-default credentials: no credentials file at " + home.path().string() +
             "/.config/gcloud/application_default_credentials.json and the metadata server at 127.0.0.1:1 gave no "
             "token: HTTP request failed: "},
    };
    for (auto const& c : cases) {
        ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
        ::unsetenv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES");
        set("GCE_METADATA_HOST", cloud.base().substr(std::string("http://").size()));
        refuse_impersonation = false;
        c.setup();
        auto got = reply();
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
        for (auto secret : {"wrong-subject-0123456789", "stderr-secret", "subject-token-0123456789"})
            EXPECT_EQ(got.find(secret), std::string::npos) << c.name;
    }
    EXPECT_EQ(fetches("/v1/projects"), 0u) << "nothing reaches Vertex without a token";
}

// The key file is opened once, without waiting, and judged as opened: a FIFO swapped in after a
// size check would hold the open (and the program's end) for ever. The rows are each kind of entry
// a user may name there; the last one swaps a key file and a FIFO at the path while the client
// reads it again and again.
TEST_F(GoogleSources, TheKeyFileIsReadAsABoundedRegularFile)
{
    HeldReaderFifo fifo(home.path() / "fifo-kept");
    auto const sparse = write("sparse.json", user().dump());
    std::filesystem::resize_file(sparse, std::uintmax_t{2} << 30);
    std::filesystem::create_symlink("/dev/zero", home.path() / "zero-link");
    std::filesystem::create_symlink(home.path() / "nowhere", home.path() / "dangling");
    auto bounded_reply = [&](std::string const& label) { return fifo.bounded([this] { return reply(); }, label); };
    for (auto const& path : {fifo.path().string(), sparse, (home.path() / "zero-link").string(), home.path().string(),
                             (home.path() / "dangling").string()}) {
        set("GOOGLE_APPLICATION_CREDENTIALS", path);
        auto const got = bounded_reply(path);
        EXPECT_TRUE(got.starts_with("error:Google authentication failed: ")) << path << ": " << got;
        EXPECT_NE(got.find("the credentials file " + path), std::string::npos) << got;
    }

    auto const swapped = write("swapped.json", user().dump());
    set("GOOGLE_APPLICATION_CREDENTIALS", swapped);
    fifo.swap_with_file(swapped, user().dump());
    for (int round = 0; round < 300; ++round)
        (void)bounded_reply("while swapped, round " + std::to_string(round));
    fifo.stop_swapping();
}

} // namespace
} // namespace tarvex::testing
