#include "llm/chat_client/google_auth.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client::google_auth {

namespace {

using json = nlohmann::json;

// Key files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t max_key_file_bytes = 1 << 20;
constexpr std::chrono::seconds assertion_lifetime{3600};

AppError auth_error(std::string reason)
{
    // "authentication" is the category callers find in the text.
    return AppError::other("Google authentication failed: " + std::move(reason));
}

Result<std::string> read_key_file(std::filesystem::path const& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::unexpected(auth_error(fmt::format("cannot read the credentials file {}: {}", path.string(),
                                                      error.message())));
    if (size > max_key_file_bytes)
        return std::unexpected(auth_error(fmt::format("the credentials file {} is too large", path.string())));
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
        return std::unexpected(auth_error(fmt::format("cannot read the credentials file {}", path.string())));
    return text;
}

Result<std::string> required(json const& file, std::string_view key)
{
    auto value = string_at(file, key);
    if (!value || value->empty())
        return std::unexpected(auth_error(fmt::format("the credentials file has no \"{}\"", key)));
    return std::move(*value);
}

// The assertion and the refresh token travel to the token URI; plain HTTP is allowed only to
// this machine, where a test or a local emulator answers.
Result<void> check_token_uri(std::string_view uri)
{
    if (uri.starts_with("https://"))
        return {};
    for (std::string_view local : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
        if (uri.starts_with(local) && (uri.size() == local.size() || uri[local.size()] == ':' || uri[local.size()] == '/'))
            return {};
    return std::unexpected(auth_error("the token_uri of the credentials file must use HTTPS"));
}

Result<std::string> rs256(std::string const& pem, std::string_view data)
{
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &::BIO_free);
    if (!bio)
        return std::unexpected(auth_error("cannot read the private key"));
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
        ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &::EVP_PKEY_free);
    if (!key || ::EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return std::unexpected(auth_error("the private_key of the credentials file is not an RSA key in PEM form"));
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> context(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
    std::size_t length = 0;
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    if (!context || ::EVP_DigestSignInit(context.get(), nullptr, ::EVP_sha256(), nullptr, key.get()) != 1 ||
        ::EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1)
        return std::unexpected(auth_error("cannot sign with the private key"));
    std::vector<std::uint8_t> signature(length);
    if (::EVP_DigestSign(context.get(), signature.data(), &length, bytes, data.size()) != 1)
        return std::unexpected(auth_error("cannot sign with the private key"));
    signature.resize(length);
    return base64url_encode(signature);
}

asio::awaitable<Result<std::string>> exchange_token(Runtime& runtime, std::string const& uri, std::string body,
                                                    ClientOptions options, std::vector<std::string> secrets)
{
    Exchange exchange;
    exchange.url = uri;
    exchange.headers = {"Content-Type: application/x-www-form-urlencoded"};
    exchange.body = std::move(body);
    auto answered = co_await perform(runtime, std::move(exchange), options, secrets);
    if (!answered) {
        auto const& error = answered.error();
        if (error.kind() == AppErrorKind::Timeout)
            co_return std::unexpected(error);
        co_return std::unexpected(auth_error("token endpoint: " + error.message()));
    }
    auto parsed = parse_json(*answered);
    auto token = parsed ? string_at(*parsed, "access_token") : std::nullopt;
    if (!token || token->empty())
        co_return std::unexpected(auth_error("the token endpoint answered without an access token"));
    co_return std::move(*token);
}

} // namespace

Result<std::filesystem::path> default_credentials_path(Environment const& environment)
{
    if (auto named = environment("GOOGLE_APPLICATION_CREDENTIALS"); named && !named->empty())
        return std::filesystem::path(*named);
    if (auto config = environment("CLOUDSDK_CONFIG"); config && !config->empty())
        return std::filesystem::path(*config) / "application_default_credentials.json";
    auto home = environment("HOME");
    if (!home || home->empty())
        return std::unexpected(auth_error("no application-default credentials: HOME is not set"));
    return std::filesystem::path(*home) / ".config" / "gcloud" / "application_default_credentials.json";
}

Result<KeyFile> parse_key_file(std::string const& text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::unexpected(auth_error("the credentials file is not a JSON object"));
    auto type = string_at(*parsed, "type");
    if (type == "service_account") {
        ServiceAccountKey key;
        key.client_email = TRY(required(*parsed, "client_email"));
        key.private_key = TRY(required(*parsed, "private_key"));
        key.private_key_id = string_at(*parsed, "private_key_id").value_or("");
        key.token_uri = string_at(*parsed, "token_uri").value_or(std::string(default_token_uri));
        TRY(check_token_uri(key.token_uri));
        return key;
    }
    if (type == "authorized_user") {
        AuthorizedUser user;
        user.client_id = TRY(required(*parsed, "client_id"));
        user.client_secret = TRY(required(*parsed, "client_secret"));
        user.refresh_token = TRY(required(*parsed, "refresh_token"));
        user.token_uri = string_at(*parsed, "token_uri").value_or(std::string(default_token_uri));
        TRY(check_token_uri(user.token_uri));
        return user;
    }
    return std::unexpected(auth_error(fmt::format("credentials of type \"{}\" are not supported",
                                                  utf8_lossy(type.value_or("")))));
}

Result<std::string> signed_assertion(ServiceAccountKey const& key, std::chrono::system_clock::time_point now)
{
    auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    json header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key.private_key_id.empty())
        header["kid"] = key.private_key_id;
    json claims{{"iss", key.client_email},
                {"scope", cloud_platform_scope},
                {"aud", key.token_uri},
                {"iat", issued},
                {"exp", issued + assertion_lifetime.count()}};
    auto encoded = [](json const& value) {
        auto text = compact(value);
        return base64url_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
    };
    auto signing_input = encoded(header) + "." + encoded(claims);
    auto signature = TRY(rs256(key.private_key, signing_input));
    return signing_input + "." + signature;
}

std::vector<std::string> secrets_of(KeyFile const& key)
{
    if (auto const* account = std::get_if<ServiceAccountKey>(&key))
        return {account->private_key};
    auto const& user = std::get<AuthorizedUser>(key);
    return {user.client_secret, user.refresh_token};
}

asio::awaitable<Result<std::string>> access_token(Runtime& runtime, std::optional<std::string> key_file,
                                                  ClientOptions options)
{
    std::filesystem::path path;
    if (key_file) {
        path = *key_file;
    } else {
        auto found = default_credentials_path([](char const* name) -> std::optional<std::string> {
            auto const* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
        path = CO_TRY(std::move(found));
    }
    auto text = read_key_file(path);
    auto parsed = parse_key_file(CO_TRY(std::move(text)));
    auto key = CO_TRY(std::move(parsed));
    auto secrets = secrets_of(key);
    if (auto const* account = std::get_if<ServiceAccountKey>(&key)) {
        auto assertion = signed_assertion(*account, std::chrono::system_clock::now());
        auto signed_jwt = CO_TRY(std::move(assertion));
        secrets.push_back(signed_jwt);
        auto body = form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", signed_jwt}});
        co_return co_await exchange_token(runtime, account->token_uri, std::move(body), options, std::move(secrets));
    }
    auto const& user = std::get<AuthorizedUser>(key);
    auto body = form_body({{"grant_type", "refresh_token"},
                      {"client_id", user.client_id},
                      {"client_secret", user.client_secret},
                      {"refresh_token", user.refresh_token}});
    co_return co_await exchange_token(runtime, user.token_uri, std::move(body), options, std::move(secrets));
}

} // namespace tarvex::llm::chat_client::google_auth
