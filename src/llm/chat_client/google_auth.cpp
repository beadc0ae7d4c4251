/*
 * Obtains OAuth access tokens for Google Cloud from a key file, the application-default file or
 * the metadata server. access_token chooses the source, parse_key_file turns the file into one of
 * four credential kinds, and token_of runs the exchange that kind needs. External and
 * impersonating credentials take two steps: a first token is fetched and then traded for the final
 * one. Tokens pass through one process-wide cache together with their expiry, so the network
 * functions run only as its fetches. Failures carry a common prefix, except time-outs, which keep
 * their own kind.
 */
#include "llm/chat_client/google_auth.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/install_url.hpp"
#include "core/url.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "llm/chat_client/credential_cache.hpp"
#include "llm/chat_client/credential_command.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client::google_auth {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr std::string_view default_metadata_host = "metadata.google.internal";
// Given to credential_bounds for the metadata server, a tenth of the value for the other
// endpoints. Off Google Cloud no such server exists, and this attempt comes before the message
// that no credentials were found.
constexpr std::chrono::milliseconds metadata_connect{1000};
constexpr std::chrono::milliseconds service_connect{10'000};
// 65536 bytes, the output limit handed to the credential program's run.
constexpr std::size_t max_program_output_bytes = 64 << 10;

// Key files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t max_key_file_bytes = 1 << 20;
// Google accepts assertions of one hour at most, so a larger value would make the token endpoint
// refuse them.
constexpr std::chrono::seconds assertion_lifetime{3600};

AppError auth_error(std::string reason)
{
    // "authentication" is the category callers find in the text.
    return AppError::other("Google authentication failed: " + std::move(reason));
}

// Reads credentials files and subject token files alike. It blocks, so the coroutines below call
// it through run_blocking.
Result<std::string> read_key_file(std::filesystem::path const& path)
{
    // Opened once, without waiting, and judged as opened: a FIFO swapped in after a size check
    // would otherwise hold the open for ever.
    auto opened = open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!opened)
        return std::unexpected(auth_error(fmt::format("cannot read the credentials file {}: {}", path.string(),
                                                      opened.error().message())));
    // The open above is given no real limit, so that an oversized file reaches this line and gets
    // a message of its own instead of a general read error.
    if (opened->size > max_key_file_bytes)
        return std::unexpected(auth_error(fmt::format("the credentials file {} is too large", path.string())));
    // The limit is applied again while reading, because the file can grow after its size was
    // taken.
    auto text = read_opened_file(*opened, max_key_file_bytes);
    if (!text)
        return std::unexpected(auth_error(fmt::format("cannot read the credentials file {}", path.string())));
    return std::move(*text);
}

// Fetches a text the credential cannot do without. A missing and an empty value are the same
// error, which names the key but never the value.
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
    if (install::is_https_or_loopback_http(uri))
        return {};
    // The URI is refused either way; this test only picks the more exact message for a bad port.
    if (tarvex::url::has_invalid_port(uri))
        return std::unexpected(auth_error("the token_uri of the credentials file has an invalid port"));
    return std::unexpected(auth_error("the token_uri of the credentials file must use HTTPS"));
}

// Signs data with RSA and SHA-256, the RS256 of JSON Web Tokens, and returns the signature in
// base64url. OpenSSL objects are held in unique_ptrs, so each early return frees them.
Result<std::string> rs256(std::string const& pem, std::string_view data)
{
    // The BIO reads pem in place and does not copy it, so pem has to stay alive until the key is
    // parsed.
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    &::BIO_free);
    if (!bio)
        return std::unexpected(auth_error("cannot read the private key"));
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
        ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &::EVP_PKEY_free);
    // PEM can hold other key types as well, such as elliptic curve keys. They would load without
    // an error but cannot give an RS256 signature, hence the check of the type.
    if (!key || ::EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return std::unexpected(auth_error("the private_key of the credentials file is not an RSA key in PEM form"));
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> context(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
    std::size_t length = 0;
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    // The first EVP_DigestSign has no output buffer and only reports how much room a signature can
    // take; the second one, below, writes it. For a 2048-bit key that is 256 bytes.
    if (!context || ::EVP_DigestSignInit(context.get(), nullptr, ::EVP_sha256(), nullptr, key.get()) != 1 ||
        ::EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1)
        return std::unexpected(auth_error("cannot sign with the private key"));
    std::vector<std::uint8_t> signature(length);
    if (::EVP_DigestSign(context.get(), signature.data(), &length, bytes, data.size()) != 1)
        return std::unexpected(auth_error("cannot sign with the private key"));
    // The second call sets length to the bytes really written, which may be fewer than the
    // reported maximum. Bytes left over would be encoded and spoil the signature.
    signature.resize(length);
    return base64url_encode(signature);
}

// Reads an optional list of texts. A missing key is an empty list, which callers take as "use the
// default"; a wrong type is an error, and one item that is not a text fails the whole list.
Result<std::vector<std::string>> strings_at(json const& file, std::string_view key)
{
    std::vector<std::string> out;
    auto found = file.find(key);
    if (found == file.end())
        return out;
    if (!found->is_array())
        return std::unexpected(auth_error(fmt::format("the \"{}\" of the credentials file is not a list", key)));
    for (auto const& item : *found) {
        if (!item.is_string())
            return std::unexpected(auth_error(fmt::format("the \"{}\" of the credentials file is not a list of texts", key)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Tells how the subject token lies in its source: as the whole text or in one field of a JSON
// object. A source without a format is plain text.
Result<SubjectFormat> subject_format(json const& source)
{
    SubjectFormat format;
    // The two branches have different value categories, so the expression makes a new value and
    // the reference keeps it alive. The same pattern further down is a copy too, not a view into
    // the file.
    auto const& described = source.contains("format") ? source["format"] : json::object();
    auto type = string_at(described, "type").value_or("text");
    if (type == "json") {
        format.json = true;
        format.field = string_at(described, "subject_token_field_name").value_or("");
        // Without the field's name the token could not be found later, so the file is refused
        // here, before any request is made.
        if (format.field.empty())
            return std::unexpected(auth_error("the credential_source's JSON format names no subject_token_field_name"));
    } else if (type != "text") {
        return std::unexpected(auth_error(fmt::format("the credential_source's format \"{}\" is not supported",
                                                      utf8_lossy(type))));
    }
    return format;
}

// Checks the whole description of an external identity before any of it is used, so a bad file
// fails without network traffic. subject_token later acts on the one source chosen here.
Result<ExternalAccount> external_account(json const& file)
{
    ExternalAccount account;
    account.audience = TRY(required(file, "audience"));
    account.subject_token_type = TRY(required(file, "subject_token_type"));
    account.token_url = TRY(required(file, "token_url"));
    TRY(check_token_uri(account.token_url));
    account.impersonation_url = string_at(file, "service_account_impersonation_url");
    // The federated token is sent to this URL as a bearer token, so it has to meet the same rule
    // as the token URL.
    if (account.impersonation_url)
        TRY(check_token_uri(*account.impersonation_url));
    account.client_id = string_at(file, "client_id");
    account.client_secret = string_at(file, "client_secret");
    account.workforce_pool_user_project = string_at(file, "workforce_pool_user_project");
    account.scopes = TRY(strings_at(file, "scopes"));
    auto const& source = file.contains("credential_source") ? file["credential_source"] : json();
    if (!source.is_object())
        return std::unexpected(auth_error("the credentials file has no \"credential_source\""));
    // Must come before the url branch: a source with an environment_id can have a url as well and
    // would otherwise be read as a plain URL source.
    if (source.contains("environment_id"))
        return std::unexpected(auth_error("credential sources of another cloud (environment_id) are not supported"));
    // The first match wins, in the order file, url, executable; a source that names several uses
    // the earliest of them.
    if (auto path = string_at(source, "file")) {
        account.subject = SubjectFromFile{*path, TRY(subject_format(source))};
    } else if (auto url = string_at(source, "url")) {
        // Plain HTTP to any host is accepted here, unlike for the token URIs, since identity
        // services are often local metadata servers.
        if (!url->starts_with("https://") && !url->starts_with("http://"))
            return std::unexpected(auth_error("the credential_source's url must be an HTTP or HTTPS URL"));
        SubjectFromUrl from_url{*url, {}, TRY(subject_format(source))};
        if (auto const& headers = source.contains("headers") ? source["headers"] : json(); headers.is_object())
            for (auto const& [name, value] : headers.items()) {
                // Each header becomes one "name: value" line. A line break in either half would
                // start another header, and a colon in the name would move the border between name
                // and value.
                if (!value.is_string() || name.find_first_of(":\r\n") != std::string::npos ||
                    value.get<std::string>().find_first_of("\r\n") != std::string::npos)
                    return std::unexpected(auth_error("the credential_source's headers are not single-line texts"));
                from_url.headers.push_back(name + ": " + value.get<std::string>());
            }
        account.subject = std::move(from_url);
    } else if (auto const& program = source.contains("executable") ? source["executable"] : json(); program.is_object()) {
        SubjectFromProgram from_program;
        from_program.command = TRY(required(program, "command"));
        // An absent time-out, or one that is not an integer, leaves the default of
        // SubjectFromProgram. The range applies to integers only: 5000 and 120000 pass, 4999 does
        // not.
        if (auto const& timeout = program.contains("timeout_millis") ? program["timeout_millis"] : json();
            timeout.is_number_integer()) {
            auto millis = timeout.get<std::int64_t>();
            // The documented range of the program's time-out.
            if (millis < 5'000 || millis > 120'000)
                return std::unexpected(auth_error("the executable's timeout_millis must lie between 5000 and 120000"));
            from_program.timeout = std::chrono::milliseconds(millis);
        }
        account.subject = std::move(from_program);
    } else {
        return std::unexpected(auth_error("the credential_source names no file, url or executable"));
    }
    return account;
}

// Picks the credential kind by its "type". With top false, as for the source of an impersonation,
// only the two kinds that need no further source are taken, which ends the recursion after one
// step.
Result<KeyFile> key_of_object(json const& file, bool top)
{
    auto type = string_at(file, "type");
    if (type == "service_account") {
        ServiceAccountKey key;
        key.client_email = TRY(required(file, "client_email"));
        key.private_key = TRY(required(file, "private_key"));
        key.private_key_id = string_at(file, "private_key_id").value_or("");
        // The default is passed through the same check as a URI from the file, so there is one
        // path for both.
        key.token_uri = string_at(file, "token_uri").value_or(std::string(default_token_uri));
        TRY(check_token_uri(key.token_uri));
        return key;
    }
    if (type == "authorized_user") {
        AuthorizedUser user;
        user.client_id = TRY(required(file, "client_id"));
        user.client_secret = TRY(required(file, "client_secret"));
        user.refresh_token = TRY(required(file, "refresh_token"));
        user.token_uri = string_at(file, "token_uri").value_or(std::string(default_token_uri));
        TRY(check_token_uri(user.token_uri));
        return user;
    }
    if (type == "external_account" && top)
        return KeyFile(TRY(external_account(file)));
    if (type == "impersonated_service_account" && top) {
        // Filled while it is still mutable; the KeyFile then holds it as a pointer to const, so
        // copies of the key share one object that no longer changes.
        auto impersonated = std::make_shared<ImpersonatedServiceAccount>();
        impersonated->url = TRY(required(file, "service_account_impersonation_url"));
        TRY(check_token_uri(impersonated->url));
        impersonated->delegates = TRY(strings_at(file, "delegates"));
        auto const& source = file.contains("source_credentials") ? file["source_credentials"] : json();
        if (!source.is_object())
            return std::unexpected(auth_error("the credentials file has no \"source_credentials\""));
        impersonated->source = TRY(key_of_object(source, false));
        return impersonated;
    }
    return std::unexpected(auth_error(fmt::format("credentials of type \"{}\" are not supported{}",
                                                  utf8_lossy(type.value_or("")), top ? "" : " as a source")));
}

// Pairs a token with its expiry, counted from now. A lifetime of 3599.9 seconds is cut to 3599; a
// missing, zero or negative one, or one that is not a number, makes the token expire at once.
Expiring<std::string> expiring_in(std::string token, json const& answer)
{
    auto const& lifetime = answer.contains("expires_in") ? answer["expires_in"] : json();
    // A token of unknown life is used once: the next request asks again.
    auto expiry = lifetime.is_number() && lifetime.get<double>() > 0
                      ? Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(lifetime.get<double>()))
                      : Clock::now();
    return {std::move(token), expiry};
}

AppError endpoint_error(std::string_view endpoint, AppError const& error)
{
    // A time-out is returned untouched so that callers can still tell it by its kind; auth_error
    // would turn it into a general failure.
    if (error.kind() == AppErrorKind::Timeout)
        return error;
    return auth_error(fmt::format("{}: {}", endpoint, error.message()));
}

// An OAuth token endpoint (token_uri, an STS token_url): a form POST answered with access_token
// and expires_in.
asio::awaitable<Result<Expiring<std::string>>> exchange_token(Runtime& runtime, std::string const& uri,
                                                             std::string body, ClientOptions const& options,
                                                             std::vector<std::string> secrets,
                                                             std::vector<std::string> headers)
{
    // uri and options are references that are used across a suspension, so the caller must keep
    // them alive until the result is there. The body, secrets and headers belong to the coroutine
    // itself.
    Exchange exchange;
    exchange.url = uri;
    exchange.headers = std::move(headers);
    exchange.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    exchange.body = std::move(body);
    auto bounds = credential_bounds(options, service_connect);
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    // The secrets went along with the request; here only the endpoint's role is put in front of
    // the message.
    if (!answered)
        co_return std::unexpected(endpoint_error("token endpoint", answered.error()));
    auto parsed = parse_json(*answered);
    // Answers that are not JSON, lack the token or have an empty one end in the same error, which
    // does not quote the answer.
    auto token = parsed ? string_at(*parsed, "access_token") : std::nullopt;
    if (!token || token->empty())
        co_return std::unexpected(auth_error("the token endpoint answered without an access token"));
    co_return expiring_in(std::move(*token), *parsed);
}

} // namespace

// Gives the path of the application-default file without looking whether it exists; access_token
// does that. The order is the named file, then the configured gcloud directory, then the one under
// HOME. A variable set to an empty text counts as not set.
Result<std::filesystem::path> default_credentials_path(Environment const& environment)
{
    if (auto named = environment("GOOGLE_APPLICATION_CREDENTIALS"); named && !named->empty())
        return std::filesystem::path(*named);
    if (auto config = environment("CLOUDSDK_CONFIG"); config && !config->empty())
        return std::filesystem::path(*config) / "application_default_credentials.json";
    auto home = environment("HOME");
    if (!home || home->empty())
        return std::unexpected(auth_error("no application-default credentials: HOME is not set"));
    // With HOME=/home/u this is /home/u/.config/gcloud/application_default_credentials.json.
    return std::filesystem::path(*home) / ".config" / "gcloud" / "application_default_credentials.json";
}

// Starts at the top level, where all four kinds are allowed.
Result<KeyFile> parse_key_file(std::string const& text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::unexpected(auth_error("the credentials file is not a JSON object"));
    return key_of_object(*parsed, true);
}

// Builds the signed JWT a service account trades for a token: header, claims and signature, joined
// by dots. The time is a parameter, so the same key and time give the same claims.
Result<std::string> signed_assertion(ServiceAccountKey const& key, std::chrono::system_clock::time_point now)
{
    auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    json header{{"alg", "RS256"}, {"typ", "JWT"}};
    // Names the key for the server when the file gives an id; an empty "kid" would name a key that
    // does not exist.
    if (!key.private_key_id.empty())
        header["kid"] = key.private_key_id;
    // "aud" is the same token_uri the assertion is posted to, as the server checks that it is
    // meant for it. Times are whole seconds: issued at 1700000000, it expires at 1700003600.
    json claims{{"iss", key.client_email},
                {"scope", cloud_platform_scope},
                {"aud", key.token_uri},
                {"iat", issued},
                {"exp", issued + assertion_lifetime.count()}};
    auto encoded = [](json const& value) {
        auto text = compact(value);
        return base64url_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
    };
    // The signature covers exactly these characters. They are kept in one variable and sent as
    // signed, since serializing the JSON again could change a byte and break the signature.
    auto signing_input = encoded(header) + "." + encoded(claims);
    auto signature = TRY(rs256(key.private_key, signing_input));
    return signing_input + "." + signature;
}

// Lists the texts of a credential that must not appear in messages. For an impersonation these are
// the secrets of its source.
std::vector<std::string> secrets_of(KeyFile const& key)
{
    if (auto const* account = std::get_if<ServiceAccountKey>(&key))
        return {account->private_key};
    if (auto const* user = std::get_if<AuthorizedUser>(&key))
        return {user->client_secret, user->refresh_token};
    if (auto const* external = std::get_if<ExternalAccount>(&key))
        return external->client_secret ? std::vector<std::string>{*external->client_secret} : std::vector<std::string>();
    // std::get throws if the key holds another kind, so a kind added to KeyFile needs a branch
    // here and in token_of, which ends the same way.
    return secrets_of(std::get<std::shared_ptr<ImpersonatedServiceAccount const>>(key)->source);
}

// Reads the real environment. An unset variable is nullopt and an empty one is an empty text; the
// value is copied, because the pointer from getenv can become invalid when the environment
// changes.
Environment process_environment()
{
    return [](char const* name) -> std::optional<std::string> {
        auto const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

namespace {

// One cache for the whole process, made on first use. File and metadata tokens share it and are
// kept apart by the first part of their key.
CredentialCache<std::string>& cache()
{
    static CredentialCache<std::string> shared;
    return shared;
}

// Signs a fresh assertion for each fetch and posts it to the account's token endpoint. The signed
// assertion is listed as a secret beside the private key, since whoever holds it can get a token
// until it expires.
asio::awaitable<Result<Expiring<std::string>>> service_account_token(Runtime& runtime, ServiceAccountKey const& account,
                                                                    ClientOptions const& options)
{
    auto assertion = signed_assertion(account, Clock::now());
    auto signed_jwt = CO_TRY(std::move(assertion));
    std::vector<std::string> secrets{account.private_key, signed_jwt};
    // The pairs are views, so signed_jwt must live until form_body has made the text.
    std::vector<std::pair<std::string_view, std::string_view>> const pairs{
        {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", signed_jwt}};
    auto body = form_body(pairs);
    std::vector<std::string> headers;
    co_return co_await exchange_token(runtime, account.token_uri, std::move(body), options, std::move(secrets),
                                      std::move(headers));
}

// Trades the stored refresh token for an access token. The client's id is not treated as a secret;
// its secret and the refresh token are.
asio::awaitable<Result<Expiring<std::string>>> authorized_user_token(Runtime& runtime, AuthorizedUser const& user,
                                                                    ClientOptions const& options)
{
    std::vector<std::pair<std::string_view, std::string_view>> const pairs{{"grant_type", "refresh_token"},
                                                                           {"client_id", user.client_id},
                                                                           {"client_secret", user.client_secret},
                                                                           {"refresh_token", user.refresh_token}};
    auto body = form_body(pairs);
    std::vector<std::string> secrets{user.client_secret, user.refresh_token};
    std::vector<std::string> headers;
    co_return co_await exchange_token(runtime, user.token_uri, std::move(body), options, std::move(secrets),
                                      std::move(headers));
}

// Takes the subject token out of what a file or URL gave. The where text only serves the messages,
// which do not show the content.
Result<std::string> subject_of(std::string const& text, SubjectFormat const& format, std::string_view where)
{
    if (!format.json) {
        // Token files often end in a line break, so "abc\n" gives "abc"; a text of blanks alone
        // counts as empty.
        auto token = std::string(trim_unicode_whitespace(text));
        if (token.empty())
            return std::unexpected(auth_error(fmt::format("the subject token from {} is empty", where)));
        return token;
    }
    auto parsed = parse_json(text);
    auto token = parsed ? string_at(*parsed, format.field) : std::nullopt;
    if (!token || token->empty())
        return std::unexpected(
            auth_error(fmt::format("the subject token from {} has no \"{}\"", where, format.field)));
    return std::move(*token);
}

// The program's answer as Google documents it: version 1, success, and the token its type names.
Result<std::string> subject_of_program(std::string const& output, ExternalAccount const& account)
{
    auto parsed = parse_json(output);
    if (!parsed || !parsed->is_object())
        return std::unexpected(auth_error("the executable's output is not a JSON object"));
    auto const& answer = *parsed;
    auto version = answer.contains("version") ? answer["version"] : json();
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1)
        return std::unexpected(auth_error("the executable's output is not of version 1"));
    // A missing "success" and a false one are told apart: the first is a malformed answer, the
    // second a failure the program explains itself.
    auto const& success = answer.contains("success") ? answer["success"] : json();
    if (!success.is_boolean())
        return std::unexpected(auth_error("the executable's output has no \"success\""));
    // The code and message come from another program and may hold broken UTF-8, so they are
    // cleaned before they go into the error text.
    if (!success.get<bool>())
        return std::unexpected(auth_error(fmt::format("the executable failed: {}: {}",
                                                      utf8_lossy(string_at(answer, "code").value_or("")),
                                                      utf8_lossy(string_at(answer, "message").value_or("")))));
    auto type = string_at(answer, "token_type").value_or("");
    // The token exchange sends the file's subject_token_type along with the token, so a token of
    // another type would be sent under a wrong label.
    if (type != account.subject_token_type)
        return std::unexpected(auth_error("the executable's token_type is not the file's subject_token_type"));
    // The expiration time is optional and counted in seconds since 1970. A token that expires at
    // this very moment is already refused.
    if (auto const& expiration = answer.contains("expiration_time") ? answer["expiration_time"] : json();
        expiration.is_number_integer() &&
        Clock::time_point(std::chrono::seconds(expiration.get<std::int64_t>())) <= Clock::now())
        return std::unexpected(auth_error("the executable's token has expired"));
    // Only the SAML type has a field of its own; every other type is read from "id_token".
    auto token = string_at(answer, type == "urn:ietf:params:oauth:token-type:saml2" ? "saml_response" : "id_token");
    if (!token || token->empty())
        return std::unexpected(auth_error("the executable's output holds no token"));
    return std::move(*token);
}

// Fetches the outside identity's token from the source that external_account chose. It runs again
// for each exchange, so a token file that is renewed on disk is read anew.
asio::awaitable<Result<std::string>> subject_token(Runtime& runtime, ExternalAccount const& account,
                                                   ClientOptions const& options, Environment const& environment)
{
    if (auto const* from_file = std::get_if<SubjectFromFile>(&account.subject)) {
        // Captures the pointer by reference, which holds because run_blocking is awaited in the
        // next line, while this frame is alive.
        auto read = [&from_file] { return read_key_file(from_file->path); };
        auto text = co_await run_blocking(runtime, read);
        co_return subject_of(CO_TRY(std::move(text)), from_file->format, from_file->path.string());
    }
    if (auto const* from_url = std::get_if<SubjectFromUrl>(&account.subject)) {
        Exchange exchange;
        exchange.method = "GET";
        exchange.url = from_url->url;
        exchange.headers = from_url->headers;
        auto bounds = credential_bounds(options, service_connect);
        std::vector<std::string> secrets;
        auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
        // Only a transport or HTTP failure is handled here; an answer without a usable token is
        // left to subject_of.
        if (!answered)
            co_return std::unexpected(endpoint_error("the subject token URL", answered.error()));
        co_return subject_of(*answered, from_url->format, "the credential_source's url");
    }
    auto const& program = std::get<SubjectFromProgram>(account.subject);
    // A credentials file can name any command, so running one needs consent from outside the file.
    // Only the exact value "1" counts, not "true", and the test stands before anything is started.
    if (environment("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES") != "1")
        co_return std::unexpected(
            auth_error("executable credential sources run only with GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1"));
    // Tells the program which token is wanted and that it cannot ask a user.
    std::vector<std::string> variables{"GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + account.audience,
                                       "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + account.subject_token_type,
                                       "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0"};
    if (account.impersonation_url) {
        // ".../serviceAccounts/<email>:generateAccessToken"
        auto const& url = *account.impersonation_url;
        auto start = url.rfind('/');
        auto end = url.rfind(':');
        // Cuts out the text between the last slash and the last colon: from
        // ".../serviceAccounts/NAME:generateAccessToken" it takes NAME. In a URL without such an
        // ending the last colon stands before the last slash, and the variable is left out.
        if (start != std::string::npos && end != std::string::npos && end > start)
            variables.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" + url.substr(start + 1, end - start - 1));
    }
    CommandRun run{program.command, std::move(variables), program.timeout, max_program_output_bytes};
    auto ran = co_await run_credential_command(std::move(run));
    if (!ran)
        co_return std::unexpected(endpoint_error("the executable", ran.error()));
    // The exit code is judged first, so the output of a program that ended with an error is not
    // read at all.
    if (ran->exit_code != 0)
        co_return std::unexpected(auth_error(fmt::format("the executable exited with code {}", ran->exit_code)));
    co_return subject_of_program(ran->output, account);
}

// generateAccessToken of the IAM Credentials API, called with the source's token.
asio::awaitable<Result<Expiring<std::string>>> impersonate(Runtime& runtime, std::string const& url,
                                                          std::string const& source_token,
                                                          std::vector<std::string> const& scopes,
                                                          std::vector<std::string> const& delegates,
                                                          ClientOptions const& options)
{
    // Empty scopes mean the cloud-platform scope, as the API needs at least one. The lifetime is a
    // text with a unit in this API, here one hour.
    json request{{"scope", scopes.empty() ? std::vector<std::string>{std::string(cloud_platform_scope)} : scopes},
                 {"lifetime", "3600s"}};
    if (!delegates.empty())
        request["delegates"] = delegates;
    Exchange exchange;
    exchange.url = url;
    exchange.headers = {"Authorization: Bearer " + source_token, "Content-Type: application/json"};
    exchange.body = compact(request);
    auto bounds = credential_bounds(options, service_connect);
    // The source token travels in a header, so it is masked in messages about this request.
    std::vector<std::string> secrets{source_token};
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    if (!answered)
        co_return std::unexpected(endpoint_error("the impersonation endpoint", answered.error()));
    auto parsed = parse_json(*answered);
    auto token = parsed ? string_at(*parsed, "accessToken") : std::nullopt;
    auto expiry = parsed ? string_at(*parsed, "expireTime") : std::nullopt;
    // This endpoint gives a point in time, not a number of seconds. An expiry that is missing or
    // cannot be read is an error here, while expiring_in would keep such a token for a single use.
    auto expires = expiry ? parse_rfc3339_utc(*expiry) : std::nullopt;
    if (!token || token->empty() || !expires)
        co_return std::unexpected(auth_error("the impersonation endpoint answered without an access token"));
    co_return Expiring<std::string>{std::move(*token), std::chrono::time_point_cast<Clock::duration>(*expires)};
}

// Fetches the subject token, trades it at the token URL for a federated token and, if the file
// names a service account, trades that one again through impersonate. The expiry returned is that
// of the last token.
asio::awaitable<Result<Expiring<std::string>>> external_account_token(Runtime& runtime, ExternalAccount const& account,
                                                                     ClientOptions const& options,
                                                                     Environment const& environment)
{
    auto subject = co_await subject_token(runtime, account, options, environment);
    auto token = CO_TRY(std::move(subject));
    std::string scope;
    // Scopes are joined by single spaces, so "a" and "b" give "a b"; an empty list becomes the
    // cloud-platform scope.
    for (auto const& item : account.scopes.empty() ? std::vector<std::string>{std::string(cloud_platform_scope)}
                                                   : account.scopes)
        scope += (scope.empty() ? "" : " ") + item;
    // The pairs hold views into scope, token and account, so none of these may change or go away
    // before form_body runs. With impersonation the federated token asks for the cloud-platform
    // scope, and the file's own scopes apply only to the final token.
    std::vector<std::pair<std::string_view, std::string_view>> pairs{
        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
        {"audience", account.audience},
        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
        {"scope", account.impersonation_url ? cloud_platform_scope : std::string_view(scope)},
        {"subject_token_type", account.subject_token_type},
        {"subject_token", token}};
    std::vector<std::string> headers;
    std::vector<std::string> secrets{token};
    // Client authentication needs both halves; an id without a secret sends no header.
    if (account.client_id && account.client_secret) {
        headers.push_back("Authorization: Basic " + base64_encode(*account.client_id + ":" + *account.client_secret));
        secrets.push_back(*account.client_secret);
    }
    // Declared outside the block because pairs keeps a view of it until the body is built; inside,
    // the view would outlive its text.
    std::string user_project;
    // At this point headers is empty exactly when there is no client authentication, so the
    // project is sent only for a request without it.
    if (account.workforce_pool_user_project && headers.empty()) {
        user_project = compact(json{{"userProject", *account.workforce_pool_user_project}});
        pairs.emplace_back("options", user_project);
    }
    auto body = form_body(pairs);
    auto exchanged = co_await exchange_token(runtime, account.token_url, std::move(body), options, secrets,
                                             std::move(headers));
    auto federated = CO_TRY(std::move(exchanged));
    if (!account.impersonation_url)
        co_return federated;
    // External account files have no delegates, so the second step is made directly.
    std::vector<std::string> const no_delegates;
    co_return co_await impersonate(runtime, *account.impersonation_url, federated.value, account.scopes, no_delegates,
                                   options);
}

// Runs the exchange that fits the key and is the fetch behind the cache. An impersonation calls it
// once more for its source, which key_of_object limits to a service account or a user.
asio::awaitable<Result<Expiring<std::string>>> token_of(Runtime& runtime, KeyFile const& key,
                                                       ClientOptions const& options, Environment const& environment)
{
    if (auto const* account = std::get_if<ServiceAccountKey>(&key))
        co_return co_await service_account_token(runtime, *account, options);
    if (auto const* user = std::get_if<AuthorizedUser>(&key))
        co_return co_await authorized_user_token(runtime, *user, options);
    if (auto const* external = std::get_if<ExternalAccount>(&key))
        co_return co_await external_account_token(runtime, *external, options, environment);
    auto const& impersonated = *std::get<std::shared_ptr<ImpersonatedServiceAccount const>>(key);
    auto source = co_await token_of(runtime, impersonated.source, options, environment);
    auto source_token = CO_TRY(std::move(source));
    // Empty on purpose of the default: impersonate then asks for the cloud-platform scope.
    std::vector<std::string> const no_scopes;
    co_return co_await impersonate(runtime, impersonated.url, source_token.value, no_scopes, impersonated.delegates,
                                   options);
}

// Asks the metadata server of a Google Cloud machine for the token of its default service account.
// Errors are left without the common prefix, because access_token puts them into a longer message
// that already has it.
asio::awaitable<Result<Expiring<std::string>>> metadata_token(Runtime& runtime, std::string const& host,
                                                             ClientOptions const& options)
{
    Exchange exchange;
    exchange.method = "GET";
    exchange.url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server refuses requests without this header.
    exchange.headers = {"Metadata-Flavor: Google"};
    exchange.direct = true;
    auto bounds = credential_bounds(options, metadata_connect);
    std::vector<std::string> secrets;
    auto answered = co_await perform(runtime, std::move(exchange), bounds, secrets);
    auto text = CO_TRY(std::move(answered));
    auto parsed = parse_json(text);
    auto token = parsed ? string_at(*parsed, "access_token") : std::nullopt;
    if (!token || token->empty())
        co_return std::unexpected(AppError::other("the answer holds no access token"));
    co_return expiring_in(std::move(*token), *parsed);
}

} // namespace

// The arguments are taken by value because a coroutine may outlive the caller's own copies; the
// fetches below refer to them and to locals of this frame. A given key file is used as it is,
// without looking at the environment.
asio::awaitable<Result<std::string>> access_token(Runtime& runtime, std::optional<std::string> key_file,
                                                  ClientOptions options, Environment environment)
{
    std::filesystem::path path;
    if (key_file) {
        path = *key_file;
    } else {
        auto found = default_credentials_path(environment);
        // Looked up again because the path alone does not tell whether it was named or is the
        // well-known one, and only the latter may be missing.
        auto named = environment("GOOGLE_APPLICATION_CREDENTIALS");
        std::error_code error;
        // The well-known file is optional; without it a Google Cloud machine's metadata server
        // answers. A file the variable names must be there.
        if ((!named || named->empty()) && (!found || !std::filesystem::exists(*found, error))) {
            // The host becomes part of the cache key, so changing the variable does not bring back
            // a token from another server.
            auto host = environment("GCE_METADATA_HOST");
            auto server = host && !host->empty() ? *host : std::string(default_metadata_host);
            CredentialCache<std::string>::Fetch fetch = [&runtime, &server, &options] {
                return metadata_token(runtime, server, options);
            };
            auto key = CredentialCache<std::string>::key_of({"metadata", server});
            auto token = co_await cache().get(std::move(key), std::move(fetch));
            if (token)
                co_return token;
            // Passed on as a time-out, since a slow server does not show that there are no
            // credentials.
            if (token.error().kind() == AppErrorKind::Timeout)
                co_return std::unexpected(token.error());
            co_return std::unexpected(auth_error(fmt::format(
                "no application-default credentials: {} and the metadata server at {} gave no token: {}",
                found ? "no credentials file at " + found->string() : found.error().message(), server,
                token.error().message())));
        }
        // Here the path is known: either the variable named it or the well-known file exists. A
        // named file that is missing fails in the read below with its path in the message.
        path = CO_TRY(std::move(found));
    }
    // The file is read and parsed on each call, even while a token is cached, because its text is
    // part of the cache key. That is how a changed file is noticed without a restart.
    auto read = [&path] { return read_key_file(path); };
    auto text_read = co_await run_blocking(runtime, read);
    auto text = CO_TRY(std::move(text_read));
    auto parsed = parse_key_file(text);
    auto key = CO_TRY(std::move(parsed));
    // The file's path and contents name the credential: a rewritten file is another one.
    auto cache_key = CredentialCache<std::string>::key_of({"file", path.string(), text});
    // The key and the options are captured by reference, so the fetch must not be used after this
    // coroutine ends; awaiting the cache below keeps the frame alive for that time.
    CredentialCache<std::string>::Fetch fetch = [&runtime, &key, &options, &environment] {
        return token_of(runtime, key, options, environment);
    };
    co_return co_await cache().get(std::move(cache_key), std::move(fetch));
}

} // namespace tarvex::llm::chat_client::google_auth
