// The Vertex family and Google credentials: both publishers through the conformance table with a
// service-account key generated here, whose token_uri is the fake, which checks the signed
// assertion with the public key; the API-key path; application-default credentials; and key files
// or token endpoints that fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "llm/anthropic_fake.hpp"
#include "llm/chat_client/google_auth.hpp"
#include "llm/error_class.hpp"
#include "llm/gemini_fake.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing::conformance {
namespace {

namespace ga = llm::chat_client::google_auth;

constexpr std::string_view access_token = "ya29.test-access-token-0123456789";
constexpr std::string_view location_path = "/v1/projects/proj-1/locations/global/";
constexpr std::string_view client_email = "runner@proj-1.iam.gserviceaccount.com";

using Key = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;

Key generate_key()
{
    return Key(::EVP_RSA_gen(2048), &::EVP_PKEY_free);
}

std::string private_pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new(::BIO_s_mem()), &::BIO_free);
    ::PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    auto length = ::BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool verify_rs256(EVP_PKEY* key, std::string const& signed_text, std::string const& signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> context(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
    return ::EVP_DigestVerifyInit(context.get(), nullptr, ::EVP_sha256(), nullptr, key) == 1 &&
           ::EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                              reinterpret_cast<unsigned char const*>(signed_text.data()), signed_text.size()) == 1;
}

std::map<std::string, std::string> form_of(std::string const& body)
{
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at <= body.size()) {
        auto end = body.find('&', at);
        auto pair = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto equals = pair.find('=');
        fields[percent_decode(pair.substr(0, equals))] = percent_decode(pair.substr(equals + 1));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return fields;
}

void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A token endpoint on the fake that checks what it is sent as Google's documents it: an RS256
// assertion from the service account, or a refresh token of an authorised user.
class TokenEndpoint {
public:
    TokenEndpoint() : key_(generate_key()) {}

    [[nodiscard]] json service_account(std::string const& base) const
    {
        return {{"type", "service_account"},       {"project_id", "proj-1"},
                {"private_key_id", "kid-1"},       {"private_key", private_pem(key_.get())},
                {"client_email", client_email},    {"client_id", "1234"},
                {"token_uri", base + "/token"}};
    }
    [[nodiscard]] std::string pem() const { return private_pem(key_.get()); }

    std::optional<CloudAnswer> answer(CloudRequest const& request) const
    {
        if (path_of(request) != "/token")
            return std::nullopt;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(header_of(request, "content-type"), "application/x-www-form-urlencoded");
        auto form = form_of(request.body);
        if (form["grant_type"] == "refresh_token") {
            EXPECT_EQ(form["client_id"], "client-1");
            EXPECT_EQ(form["client_secret"], "client-secret-0123456789");
            EXPECT_EQ(form["refresh_token"], "refresh-token-0123456789");
        } else {
            EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
            check_assertion(form["assertion"], "http://" + header_of(request, "host").value_or("") + "/token");
        }
        return json_answer(200, {{"access_token", access_token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    }

private:
    void check_assertion(std::string const& jwt, std::string const& audience) const
    {
        auto first = jwt.find('.');
        auto second = jwt.find('.', first + 1);
        ASSERT_NE(second, std::string::npos) << jwt;
        auto header = base64url_decode(jwt.substr(0, first));
        auto claims = base64url_decode(jwt.substr(first + 1, second - first - 1));
        auto signature = base64url_decode(jwt.substr(second + 1));
        ASSERT_TRUE(header && claims && signature);
        EXPECT_TRUE(verify_rs256(key_.get(), jwt.substr(0, second), *signature)) << "signed with the account's key";
        EXPECT_EQ(json::parse(*header), json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
        auto body = json::parse(*claims);
        EXPECT_EQ(body["iss"], client_email);
        EXPECT_EQ(body["aud"], audience);
        EXPECT_EQ(body["scope"], "https://www.googleapis.com/auth/cloud-platform");
        EXPECT_EQ(body["exp"].get<std::int64_t>() - body["iat"].get<std::int64_t>(), 3600);
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        EXPECT_LE(std::abs(body["iat"].get<std::int64_t>() - now.count()), 60);
    }

    Key key_;
};

std::string google_model_path(std::string const& model, bool streamed)
{
    return std::string(location_path) + "publishers/google/models/" + model +
           (streamed ? ":streamGenerateContent" : ":generateContent");
}

// The family with a service-account key written for each fake.
struct VertexSetup {
    TempDirectory directory;
    TokenEndpoint tokens;
    std::string key_file(std::string const& base)
    {
        auto path = directory.path() / ("key-" + std::to_string(++written) + ".json");
        write_file(path, tokens.service_account(base).dump());
        return path.string();
    }
    int written = 0;
};

Family vertex_base(std::shared_ptr<VertexSetup> setup, Family family)
{
    family.secret = std::string(access_token);
    family.target = [setup](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::Vertex, std::move(model), base + std::string(location_path),
                                 cc::GoogleCredentials{std::nullopt, setup->key_file(base)}};
    };
    family.side = [setup](CloudRequest const& request) { return setup->tokens.answer(request); };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        // The Google publisher lists the first three, the Anthropic publisher the rest.
        auto publisher = path_of(request) == "/v1beta1/publishers/google/models" ? std::string("google") : "anthropic";
        EXPECT_EQ(path_of(request), "/v1beta1/publishers/" + publisher + "/models");
        auto models = json::array();
        for (std::size_t i = publisher == "google" ? 0 : 3; i < (publisher == "google" ? 3 : names.size()); ++i)
            models.push_back({{"name", "publishers/" + publisher + "/models/" + names[i]}});
        return json_answer(200, {{"publisherModels", models}});
    };
    return family;
}

Family vertex_google_family(std::shared_ptr<VertexSetup> setup)
{
    Family family = vertex_base(setup, gemini_wire_family());
    family.name = "vertex (google)";
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        auto seen = read_generate_content(json_of(request));
        seen.streamed = path_of(request) == google_model_path("model-under-test", true);
        EXPECT_EQ(path_of(request), google_model_path("model-under-test", seen.streamed));
        if (seen.streamed) {
            EXPECT_EQ(query_of(request), "alt=sse");
        }
        seen.model = "model-under-test";
        return seen;
    };
    return family;
}

Family vertex_anthropic_family(std::shared_ptr<VertexSetup> setup)
{
    Family family;
    family.stop_word = "end_turn";
    family.tool_stop_word = "tool_use";
    family.answer = [](Answer const& answer) { return json_answer(200, message_json(answer)); };
    family.stream_events = message_events;
    family.error = anthropic_error;
    family = vertex_base(setup, family);
    family.name = "vertex (anthropic)";
    family.model = "claude-sonnet-4-6";
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        EXPECT_EQ(header_of(request, "x-api-key"), std::nullopt);
        auto body = json_of(request);
        EXPECT_FALSE(body.contains("model")) << "Vertex names the model in its URL";
        EXPECT_EQ(body["anthropic_version"], "vertex-2023-10-16");
        auto seen = read_messages_body(body);
        auto base = std::string(location_path) + "publishers/anthropic/models/claude-sonnet-4-6";
        EXPECT_EQ(path_of(request), base + (seen.streamed ? ":streamRawPredict" : ":rawPredict"));
        seen.model = "claude-sonnet-4-6";
        return seen;
    };
    return family;
}

TEST(VertexConformance, GooglePublisherWithServiceAccount)
{
    run_chat_conformance(vertex_google_family(std::make_shared<VertexSetup>()));
}

TEST(VertexConformance, AnthropicPublisherWithServiceAccount)
{
    run_chat_conformance(vertex_anthropic_family(std::make_shared<VertexSetup>()));
}

cc::ChatRequest hello()
{
    cc::ChatRequest request;
    cc::ChatMessage user;
    user.role = cc::ChatRole::User;
    user.text = "Hi";
    request.messages = {user};
    return request;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(char const* name, std::optional<std::string> value)
    {
        auto const* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~ScopedEnvironment()
    {
        for (auto at = saved_.rbegin(); at != saved_.rend(); ++at)
            apply(at->first.c_str(), at->second);
    }

private:
    static void apply(char const* name, std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class VertexCredentials : public ::testing::Test {
protected:
    Result<cc::ChatResponse> chat(cc::GoogleCredentials credentials, std::string model = "gemini-2.5-pro")
    {
        cc::ServiceTarget target{cc::ChatAdapter::Vertex, std::move(model), cloud.base() + std::string(location_path),
                                 std::move(credentials)};
        return run(runtime, cc::chat(runtime, std::move(target), hello(), {}));
    }
    std::vector<CloudRequest> chats() const
    {
        std::vector<CloudRequest> out;
        for (auto const& request : cloud.requests())
            if (path_of(request) != "/token")
                out.push_back(request);
        return out;
    }
    std::string file(std::string const& name, std::string const& text)
    {
        auto path = directory.path() / name;
        write_file(path, text);
        return path.string();
    }

    Runtime runtime{2, 1};
    TempDirectory directory;
    TokenEndpoint tokens;
    std::function<CloudAnswer(CloudRequest const&)> token_refusal;
    FakeCloud cloud{[this](CloudRequest const& request) {
        if (token_refusal && path_of(request) == "/token")
            return token_refusal(request);
        if (auto answered = tokens.answer(request))
            return *answered;
        return json_answer(200, gemini_response_json({{cc::TextPart{"Hello."}}, false, std::nullopt}));
    }};
};

TEST_F(VertexCredentials, AnApiKeyTravelsInItsHeaderWithoutATokenExchange)
{
    auto answered = chat(cc::GoogleCredentials{"AIzaVertexKey-0123456789", "/no/such/file.json"});
    ASSERT_TRUE(answered) << format_app_error(answered.error());
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u) << "the key wins over the file";
    EXPECT_EQ(header_of(requests[0], "x-goog-api-key"), "AIzaVertexKey-0123456789");
    EXPECT_EQ(header_of(requests[0], "authorization"), std::nullopt);
    EXPECT_EQ(path_of(requests[0]), google_model_path("gemini-2.5-pro", false));
}

TEST_F(VertexCredentials, ApplicationDefaultCredentialsInTheirOrder)
{
    auto account = file("account.json", tokens.service_account(cloud.base()).dump());
    json user{{"type", "authorized_user"},
              {"client_id", "client-1"},
              {"client_secret", "client-secret-0123456789"},
              {"refresh_token", "refresh-token-0123456789"},
              {"token_uri", cloud.base() + "/token"}};
    auto gcloud = directory.path() / "home" / ".config" / "gcloud";
    std::filesystem::create_directories(gcloud);
    write_file(gcloud / "application_default_credentials.json", user.dump());

    struct Case {
        std::string name;
        std::optional<std::string> variable;
        std::string grant;
    };
    for (auto const& c : {Case{"the variable names a service account", account, "jwt-bearer"},
                          Case{"else the gcloud file of an authorised user", std::nullopt, "refresh_token"}}) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("GOOGLE_APPLICATION_CREDENTIALS", c.variable);
        environment.set("CLOUDSDK_CONFIG", std::nullopt);
        environment.set("HOME", (directory.path() / "home").string());
        auto before = cloud.requests().size();
        auto answered = chat(cc::GoogleCredentials{});
        ASSERT_TRUE(answered) << format_app_error(answered.error());
        auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_NE(requests[before].body.find(c.grant), std::string::npos) << requests[before].body;
        EXPECT_EQ(header_of(requests[before + 1], "authorization"), "Bearer " + std::string(access_token));
    }
}

TEST(GoogleCredentialsPath, VariableThenCloudSdkConfigThenHome)
{
    auto from = [](std::map<std::string, std::string> values) {
        return ga::default_credentials_path([values](char const* name) -> std::optional<std::string> {
            auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
    };
    EXPECT_EQ(*from({{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}, {"HOME", "/h"}}), "/k.json");
    EXPECT_EQ(*from({{"GOOGLE_APPLICATION_CREDENTIALS", ""}, {"CLOUDSDK_CONFIG", "/c"}, {"HOME", "/h"}}),
              "/c/application_default_credentials.json");
    EXPECT_EQ(*from({{"HOME", "/h"}}), "/h/.config/gcloud/application_default_credentials.json");
    auto none = from({});
    ASSERT_FALSE(none);
    EXPECT_EQ(llm::classify_llm_http_error(none.error()), "authentication");
}

TEST_F(VertexCredentials, BadKeyFilesAndRefusingTokenEndpointsFailClassifiedWithoutLeaks)
{
    auto account = tokens.service_account(cloud.base());
    auto pem = tokens.pem();
    auto with = [&](char const* key, json value) {
        auto changed = account;
        changed[key] = std::move(value);
        return changed.dump();
    };
    auto ed25519 = [] {
        Key key(::EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &::EVP_PKEY_free);
        return private_pem(key.get());
    }();
    struct Case {
        std::string name;
        std::optional<std::string> file_text; // none: no file at the path
        std::string says;
    };
    std::vector<Case> cases{
        {"missing file", std::nullopt, "cannot read the credentials file"},
        {"not JSON", "{\"type\": \"service_account\", " + pem, "not a JSON object"},
        {"unknown type", with("type", "gdch_service_account"), "\"gdch_service_account\" are not supported"},
        {"no private key", with("private_key", ""), "has no \"private_key\""},
        {"a key that is no RSA key", with("private_key", ed25519), "not an RSA key"},
        {"a damaged key", with("private_key", pem.substr(0, pem.size() / 2)), "not an RSA key"},
        {"a token URI over plain HTTP elsewhere", with("token_uri", "http://tokens.example/token"), "must use HTTPS"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.file_text ? file("bad.json", *c.file_text) : (directory.path() / "absent.json").string();
        auto answered = chat(cc::GoogleCredentials{std::nullopt, path});
        ASSERT_FALSE(answered);
        auto text = format_app_error(answered.error());
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(llm::classify_llm_http_error(answered.error()), "authentication") << text;
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        EXPECT_TRUE(chats().empty()) << "nothing reaches the provider";
    }

    token_refusal = [&](CloudRequest const& request) {
        // An endpoint that echoes what it was sent must not carry it into the error.
        return json_answer(400, {{"error", "invalid_grant"},
                                 {"error_description", "Invalid JWT Signature: " + form_of(request.body)["assertion"]}});
    };
    auto path = file("good.json", account.dump());
    auto refused = chat(cc::GoogleCredentials{std::nullopt, path});
    ASSERT_FALSE(refused);
    auto text = format_app_error(refused.error());
    EXPECT_NE(text.find("HTTP 400: invalid_grant: Invalid JWT Signature: ***"), std::string::npos) << text;
    EXPECT_EQ(llm::classify_llm_http_error(refused.error()), "authentication") << text;
    EXPECT_TRUE(chats().empty());
}

} // namespace
} // namespace tarvex::testing::conformance
