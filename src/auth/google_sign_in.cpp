#include "auth/google_sign_in.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "auth/account.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tarvex::auth {

std::string new_pkce_verifier()
{
    std::string verifier;
    for (int i = 0; i < 2; ++i) {
        auto uuid = new_uuid_v4();
        std::erase(uuid, '-');
        verifier += uuid;
    }
    return verifier;
}

std::string percent_encode_component(std::string_view text) { return percent_encode(text); }

std::string google_start_url(std::string_view base, std::string_view redirect_uri, std::string_view challenge)
{
    return fmt::format("{}/auth/google/start?client=desktop&redirect_uri={}&code_challenge={}&code_challenge_method=S256",
                       strip_trailing_slashes(base), percent_encode_component(redirect_uri),
                       percent_encode_component(challenge));
}

std::string wechat_start_url(std::string_view base)
{
    return fmt::format("{}/auth/wechat/start?client=desktop", strip_trailing_slashes(base));
}

std::string wechat_poll_url(std::string_view base, std::string_view session, std::string_view poll_token)
{
    return fmt::format("{}/auth/wechat/poll?session={}&poll_token={}", strip_trailing_slashes(base),
                       percent_encode_component(session), percent_encode_component(poll_token));
}

std::variant<CallbackCode, CallbackFailure> parse_google_callback(std::string_view request,
                                                                 std::string_view expected_state)
{
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // The second blank-separated word is the target.
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t at = 0;
    auto next_word = [&]() -> std::optional<std::string_view> {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        if (at >= line.size())
            return std::nullopt;
        std::size_t start = at;
        while (at < line.size() && !is_blank(line[at]))
            ++at;
        return line.substr(start, at - start);
    };
    auto method = next_word();
    auto target = method ? next_word() : std::nullopt;
    if (!target)
        return CallbackFailure::Unrelated;
    auto question = target->find('?');
    if (question == std::string_view::npos)
        return CallbackFailure::Unrelated;
    std::string_view query = target->substr(question + 1);

    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> code;
    bool saw_code_key = false;
    while (true) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        auto equals = part.find('=');
        std::string_view key = part.substr(0, equals);
        std::string_view raw = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        if (key == "state") {
            state = percent_decode_component(raw);
        } else if (key == "error") {
            error = percent_decode_component(raw);
        } else if (key == "code") {
            saw_code_key = true;
            auto value = percent_decode_component(raw);
            if (!trim_unicode_whitespace(value).empty())
                code = std::move(value);
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    if (!state && !error && !saw_code_key)
        return CallbackFailure::Unrelated;
    if (!state || *state != expected_state)
        return CallbackFailure::StateMismatch;
    if (error)
        return *error == "access_denied" ? CallbackFailure::AccessDenied : CallbackFailure::ProviderError;
    if (!code)
        return CallbackFailure::MissingCode;
    return CallbackCode{std::move(*code)};
}

ClientFaultV1 callback_failure_to_command_error(CallbackFailure failure)
{
    constexpr std::string_view operation = "auth.google.callback";
    switch (failure) {
    case CallbackFailure::TimedOut: return command_fault(DesktopErrorCode::Net2002, operation, "timeout");
    case CallbackFailure::LocalIo: return command_fault(DesktopErrorCode::Core9001, operation, "localCallback");
    case CallbackFailure::AccessDenied: return command_fault(DesktopErrorCode::Core9001, operation, "cancelled");
    default: return command_fault(DesktopErrorCode::Auth1008, operation, "oauthCallback");
    }
}

namespace {

constexpr std::string_view page_template = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
:root {{ --paper: #fff8e7; --surface: #fffdf5; --line: #eedca8; --soft-line: #efe7d5; --brand: #ffd84d; --ink: #1a1814; --muted: #6f685d; --status: {colour}; }}
* {{ box-sizing: border-box; }}
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 24px; color: var(--ink); background: radial-gradient(circle at top left, #fffdf5 0%, var(--paper) 60%); font-family: Inter, "Noto Sans SC", -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }}
.card {{ width: 100%; max-width: 520px; background: var(--surface); border: 1px solid var(--line); border-radius: 8px; box-shadow: 0 12px 32px rgba(26, 24, 20, 0.08); overflow: hidden; }}
.stripe {{ height: 4px; background: var(--brand); }}
.body {{ padding: 28px 32px 24px; }}
.mark {{ display: flex; align-items: center; gap: 10px; font-weight: 700; font-size: 18px; }}
.badge {{ width: 30px; height: 30px; border-radius: 8px; background: var(--brand); display: flex; align-items: center; justify-content: center; font-weight: 800; }}
.status {{ margin-top: 22px; display: flex; align-items: center; gap: 8px; color: var(--status); font-weight: 700; font-size: 13px; }}
.dot {{ width: 8px; height: 8px; border-radius: 50%; background: var(--status); }}
h1 {{ margin: 10px 0 8px; font-size: 26px; }}
p.message {{ margin: 0; font-size: 15px; line-height: 1.6; color: var(--muted); }}
.hint {{ margin-top: 22px; padding-top: 14px; border-top: 1px solid var(--soft-line); font-size: 13px; color: var(--muted); }}
</style>
</head>
<body>
<main class="card">
<div class="stripe"></div>
<div class="body">
<div class="mark"><span class="badge">T</span><span>Tarvex</span></div>
<div class="status"><span class="dot"></span>Google 登录</div>
<h1>{heading}</h1>
<p class="message">{message}</p>
<div class="hint">这个页面可以关闭，Tarvex 桌面端会继续完成登录。</div>
</div>
</main>
</body>
</html>
)";

std::string page(std::string_view colour, std::string_view heading, std::string_view message)
{
    return fmt::format(fmt::runtime(page_template), fmt::arg("title", "Tarvex Google 登录"), fmt::arg("colour", colour),
                       fmt::arg("heading", heading), fmt::arg("message", message));
}

std::string whole_answer(std::string_view status_line, std::string const& html)
{
    return fmt::format("{}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
                       status_line, html);
}

} // namespace

std::string google_success_html()
{
    return page("#167a3a", "登录已完成", "你已经通过 Google 完成身份验证。现在可以回到 Tarvex 桌面端继续使用。");
}

std::string google_mismatch_html()
{
    return page("#b45309", "这不是当前登录请求",
                "这次回调和 Tarvex 桌面端正在等待的登录请求不一致，请回到桌面端重新发起 Google 登录。");
}

std::string google_success_page() { return whole_answer("HTTP/1.1 200 OK", google_success_html()); }

std::string google_mismatch_page() { return whole_answer("HTTP/1.1 400 Bad Request", google_mismatch_html()); }

std::string not_found_answer()
{
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

} // namespace tarvex::auth
