#include "llm/provider/validation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "core/install_url.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "llm/provider/catalog.hpp"

namespace tarvex::llm::provider {

namespace {

namespace urls = boost::urls;

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The URL standard drops leading and trailing C0 controls and spaces and every tab or newline
// before parsing; RFC 3986 parsers do not.
std::string whatwg_preprocess(std::string_view text)
{
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

// One IPv4 number part of the URL standard: decimal, 0x-hex or 0-octal; empty is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty())
        return base == 10 ? std::nullopt : std::optional<std::uint64_t>(0);
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_digit_value(c);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256)
            return std::uint64_t{0xFFFFFFFFull * 256}; // already too large for any position
    }
    return value;
}

enum class HostReading { Domain, Ipv4, Invalid };

// The URL standard's host: a domain whose last label is numeric is an IPv4 address in one of its
// short forms ("127.1", "0x7f.0.0.1"), else a lower-cased domain.
std::pair<HostReading, std::string> normalise_host(std::string host)
{
    host = ascii_lowercase(host);
    std::vector<std::string_view> parts;
    std::string_view rest = host;
    while (true) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    auto const& last = parts.back();
    bool last_numeric = !last.empty() && (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                                          ((last.starts_with("0x")) && ipv4_number(last)));
    if (!last_numeric)
        return {HostReading::Domain, std::move(host)};
    if (parts.size() > 4)
        return {HostReading::Invalid, {}};
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return {HostReading::Invalid, {}};
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return {HostReading::Invalid, {}};
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return {HostReading::Invalid, {}};
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string text = std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
                       std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
    return {HostReading::Ipv4, std::move(text)};
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

AppError invalid_url() { return AppError::invalid_input("Provider 端点不是有效 URL"); }

std::string trailing_slash(std::string text)
{
    if (!text.ends_with('/'))
        text += '/';
    return text;
}

std::optional<std::string> config_value(ProviderAccount const& account, std::string_view key)
{
    auto found = account.non_secret_config.find(std::string(key));
    if (found == account.non_secret_config.end())
        return std::nullopt;
    return found->second;
}

bool valid_runtime_provider_id(std::string_view id)
{
    if (id.empty() || id.size() > 96)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// A query parameter that carries a credential, by its name's ending ("key", "api_key",
// "access_token", "client_secret", "sig"), compared without case, '-' or '_'.
bool is_secret_parameter(std::string_view name)
{
    std::string folded;
    for (char c : ascii_lowercase(name))
        if (c != '-' && c != '_')
            folded += c;
    static constexpr std::string_view endings[] = {"key",    "token",      "secret",      "password",      "passwd",
                                                   "credential", "credentials", "authorization", "signature", "sig"};
    return std::any_of(std::begin(endings), std::end(endings),
                       [&folded](std::string_view ending) { return folded.ends_with(ending); });
}

// The base URL is kept and shown as a plain setting: a key written into its query would be too,
// so it is refused and belongs in the account's secret fields, which the credential store keeps.
// (User information is refused by the endpoint rule itself.)
Result<void> refuse_secrets_in_address(std::string_view endpoint)
{
    auto text = whatwg_preprocess(endpoint);
    auto parsed = tarvex::url::parse_uri(text);
    if (!parsed)
        return std::unexpected(invalid_url());
    for (auto const& param : parsed->params())
        if (is_secret_parameter(param.key))
            return std::unexpected(AppError::invalid_input("Provider 端点的查询参数 " + std::string(param.key) +
                                                           " 不能携带密钥，请把密钥填写在密钥字段中"));
    return {};
}

// The rules every "baseUrl" of an account request passes.
Result<void> validate_account_address(std::string_view endpoint)
{
    TRY(validate_provider_endpoint(endpoint));
    return refuse_secrets_in_address(endpoint);
}

} // namespace

Result<void> validate_provider_endpoint(std::string_view endpoint)
{
    auto text = whatwg_preprocess(endpoint);
    auto parsed = tarvex::url::parse_uri(text);
    if (!parsed && tarvex::url::has_invalid_port(text))
        return std::unexpected(AppError::invalid_input("Provider 端点的端口无效"));
    if (!parsed)
        return std::unexpected(invalid_url());
    auto scheme = ascii_lowercase(parsed->scheme());
    if (!parsed->has_authority()) {
        // "localhost:11434" is the scheme "localhost" with a path. ("http:host" without "//"
        // would carry a host by the URL standard; nobody writes an endpoint so, and it stays refused.)
        return std::unexpected(AppError::invalid_input("Provider 端点缺少主机名"));
    }
    // The address rule reads the URL standard's host; user information is refused after it, with
    // its own text.
    urls::url address(*parsed);
    address.remove_userinfo();
    switch (parsed->host_type()) {
    case urls::host_type::ipv6: break;
    case urls::host_type::ipvfuture:
        return std::unexpected(invalid_url());
    default: {
        auto decoded = parsed->host();
        if (decoded.empty()) {
            // The URL standard gives every special scheme but "file" a host; "file:///etc/passwd"
            // is a valid URL that names no host.
            if (is_special_scheme(scheme) && scheme != "file")
                return std::unexpected(invalid_url());
            return std::unexpected(AppError::invalid_input("Provider 端点缺少主机名"));
        }
        auto [reading, normal] = normalise_host(std::move(decoded));
        if (reading == HostReading::Invalid && is_special_scheme(scheme))
            return std::unexpected(invalid_url());
        address.set_host(normal);
    }
    }
    // Of the loopback block only 127.0.0.1 itself is named for plain http.
    bool const other_loopback_ipv4 =
        address.host_type() == urls::host_type::ipv4 && address.host_ipv4_address() != urls::ipv4_address::loopback();
    if (!install::is_https_or_loopback_http(address) || (scheme != "https" && other_loopback_ipv4))
        return std::unexpected(
            AppError::invalid_input("远程 Provider 必须使用 HTTPS；HTTP 仅允许 localhost/127.0.0.1/[::1]"));
    if (parsed->has_userinfo())
        return std::unexpected(AppError::invalid_input("Provider 端点不能包含用户名或密码，请把凭证填写在密钥字段中"));
    return {};
}

Result<void> validate_provider_account_request(UpsertProviderAccountRequest const& request)
{
    if (blank(request.display_name))
        return std::unexpected(AppError::invalid_input("账号名称不能为空"));
    // The values become the runtime's environment values and request headers, which the system
    // would end at a NUL: another text than the one saved would be sent.
    for (auto const* values : {&request.non_secret_config, &request.secret_values})
        for (auto const& [key, value] : *values)
            if (!is_system_text(key) || !is_system_text(value))
                return std::unexpected(AppError::invalid_input("Provider 配置不能包含 NUL 字符"));
    // The secrets are sent as request headers or inside them: a line end in a key would send a
    // header line of its own on every request. A key pasted with its line end is the usual case,
    // so that is what the text names.
    for (auto const& [key, value] : request.secret_values) {
        if (value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(AppError::invalid_input("Provider 密钥不能包含换行符"));
        if (!is_header_text(value))
            return std::unexpected(AppError::invalid_input("Provider 密钥不能包含控制字符"));
    }
    auto pi_official = request.non_secret_config.find("piOfficial");
    bool runtime_native = pi_official != request.non_secret_config.end() && pi_official->second == "true" &&
                          (request.auth_kind == "oauth" || request.auth_kind == "api_key") &&
                          valid_runtime_provider_id(request.provider_id);
    if (runtime_native) {
        // The runtime gets the base URL as its endpoint with the account's key: it must pass the
        // same endpoint rule as every catalogue account.
        if (auto base = request.non_secret_config.find("baseUrl"); base != request.non_secret_config.end())
            return validate_account_address(base->second);
        return {};
    }
    auto entry = find_catalog_provider(request.provider_id);
    if (!entry)
        return std::unexpected(AppError::invalid_input("不支持的 LLM Provider"));
    if (request.auth_kind != entry->auth_kind)
        return std::unexpected(AppError::invalid_input("Provider 认证类型不匹配"));
    if (auto base = request.non_secret_config.find("baseUrl"); base != request.non_secret_config.end()) {
        auto valid = validate_account_address(base->second);
        if (!valid)
            return valid;
    }
    for (auto const& field : entry->fields) {
        if (field.secret || !field.required)
            continue;
        auto found = request.non_secret_config.find(field.key);
        if (found == request.non_secret_config.end() || blank(found->second))
            return std::unexpected(AppError::invalid_input("缺少字段：" + field.label));
    }
    if (request.provider_id == "bedrock_sigv4") {
        bool has_id = request.secret_values.contains("accessKeyId");
        bool has_secret = request.secret_values.contains("secretAccessKey");
        if (has_id != has_secret)
            return std::unexpected(AppError::invalid_input("AWS Access Key ID 与 Secret Access Key 必须同时填写"));
    }
    return {};
}

Result<std::string> require_provider_config(ProviderAccount const& account, std::string_view key)
{
    auto value = config_value(account, key);
    if (!value || blank(*value))
        return std::unexpected(AppError::invalid_input("Provider 配置缺少 " + std::string(key)));
    return std::move(*value);
}

Result<ProtocolFamily> provider_protocol_family(std::string_view id)
{
    using F = ProtocolFamily;
    static constexpr std::array<std::pair<std::string_view, ProtocolFamily>, 18> table{{
        {"openai", F::OpenAi},        {"mistral", F::OpenAi},          {"azure_openai", F::OpenAi},
        {"lm_studio", F::OpenAi},     {"openai_compatible", F::OpenAi}, {"gemini", F::Gemini},
        {"anthropic", F::Anthropic},  {"fireworks", F::Fireworks},     {"together", F::Together},
        {"groq", F::Groq},            {"xai", F::Xai},                 {"deepseek", F::DeepSeek},
        {"cohere", F::Cohere},        {"ollama", F::Ollama},           {"vertex", F::Vertex},
        {"bedrock_api", F::BedrockApiKey}, {"bedrock_sigv4", F::BedrockSigV4}, {"open_router", F::OpenRouter},
    }};
    for (auto const& [name, family] : table)
        if (name == id)
            return family;
    return std::unexpected(AppError::invalid_input("不支持的 LLM Provider"));
}

std::string qualify_model_id(std::string_view namespace_, std::string_view model_id)
{
    if (model_id.find("::") != std::string_view::npos)
        return std::string(model_id);
    return std::string(namespace_) + "::" + std::string(model_id);
}

std::string strip_model_namespace(std::string_view model_id)
{
    auto separator = model_id.find("::");
    if (separator == std::string_view::npos)
        return std::string(model_id);
    return std::string(model_id.substr(separator + 2));
}

Result<std::optional<std::string>> resolve_provider_endpoint(ProviderAccount const& account)
{
    if (account.provider_id == "bedrock_sigv4") {
        auto region = config_value(account, "region").value_or("us-east-1");
        return std::optional<std::string>("https://bedrock-runtime." + region + ".amazonaws.com/");
    }
    if (account.provider_id == "vertex") {
        auto project = TRY(require_provider_config(account, "projectId"));
        auto location = config_value(account, "location").value_or("global");
        std::string host = location == "global" ? "aiplatform.googleapis.com" : location + "-aiplatform.googleapis.com";
        return std::optional<std::string>("https://" + host + "/v1/projects/" + project + "/locations/" + location +
                                          "/");
    }
    auto base = config_value(account, "baseUrl");
    if (!base)
        return std::optional<std::string>();
    TRY(validate_provider_endpoint(*base));
    return std::optional<std::string>(trailing_slash(std::move(*base)));
}

Result<std::string> require_azure_api_key(std::optional<std::string> key)
{
    if (!key)
        return std::unexpected(AppError::invalid_input("Azure OpenAI API Key 不存在"));
    return std::move(*key);
}

HeaderMap header_map_of_pairs(std::pair<std::string, std::string> first, std::pair<std::string, std::string> second)
{
    HeaderMap headers;
    headers.insert(std::move(first));
    headers.insert(std::move(second));
    return headers;
}

Result<std::string> azure_chat_completions_url(std::string_view base, std::string_view deployment,
                                               std::string_view api_version)
{
    while (base.ends_with('/'))
        base.remove_suffix(1);
    auto const text = whatwg_preprocess(base);
    auto parsed = tarvex::url::parse_absolute_uri(text);
    if (!parsed)
        return std::unexpected(AppError::invalid_input("Azure Endpoint 不是有效 URL"));
    // A URL without "//" (such as "mailto:x") has an opaque path that takes no segments.
    if (!parsed->has_authority())
        return std::unexpected(AppError::invalid_input("Azure Endpoint 不能作为基础 URL"));
    urls::url url(*parsed);
    for (std::string_view segment : {std::string_view("openai"), std::string_view("deployments"), deployment,
                                     std::string_view("chat"), std::string_view("completions")})
        url.segments().push_back(segment);
    url.params().append({"api-version", api_version});
    return std::string(url.buffer());
}

} // namespace tarvex::llm::provider
