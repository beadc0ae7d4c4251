// How a failed request to the account service is classified, worded and answered.
#include "auth/account.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tarvex::auth {

using nlohmann::json;

std::string_view account_failure_kind_name(AccountFailureKind kind)
{
    switch (kind) {
    case AccountFailureKind::Network: return "network";
    case AccountFailureKind::Timeout: return "timeout";
    case AccountFailureKind::ResponseParse: return "responseParse";
    case AccountFailureKind::HttpStatus: return "httpStatus";
    }
    return "network";
}

AccountRequestFailure classify_send_failure(AppError const& client_error)
{
    bool timed_out = client_error.kind() == AppErrorKind::Timeout ||
                     (client_error.kind() == AppErrorKind::Io && client_error.io_kind() == IoErrorKind::TimedOut);
    return {std::nullopt, AppError::cloud_api("桌面认证网络请求失败: " + client_error.message()), std::nullopt,
            timed_out ? AccountFailureKind::Timeout : AccountFailureKind::Network};
}

AccountRequestFailure response_parse_failure(std::uint16_t status, std::string_view error_text)
{
    return {std::nullopt, AppError::cloud_api(fmt::format("桌面认证响应解析失败: {}", error_text)), status,
            AccountFailureKind::ResponseParse};
}

AccountRequestFailure http_status_failure_of(std::uint16_t status, std::string detail, std::string_view address)
{
    auto message = fmt::format("{} 返回 {}: {}", address, status, detail);
    return {std::move(detail), AppError::cloud_api(std::move(message)), status, AccountFailureKind::HttpStatus};
}

AccountRequestFailure http_status_only_failure(std::uint16_t status, std::string_view label)
{
    return {std::nullopt, AppError::cloud_api(fmt::format("{} 返回 HTTP {}", label, status)), status,
            AccountFailureKind::HttpStatus};
}

AccountRequestFailure account_timeout_failure(std::optional<std::uint16_t> status, std::string message)
{
    return {std::nullopt, AppError::timeout(std::move(message)), status, AccountFailureKind::Timeout};
}

std::string account_error_detail(json const& answer)
{
    if (!answer.is_object())
        return "unknown error";
    auto found = answer.find("detail");
    if (found == answer.end())
        return "unknown error";
    json const& detail = *found;
    if (detail.is_string())
        return detail.get<std::string>();
    if (detail.is_array()) {
        std::vector<std::string> texts;
        for (auto const& element : detail) {
            if (element.is_string()) {
                texts.push_back(element.get<std::string>());
                continue;
            }
            if (!element.is_object())
                continue;
            auto msg = element.find("msg");
            if (msg == element.end() || !msg->is_string())
                continue;
            std::string location;
            if (auto loc = element.find("loc"); loc != element.end() && loc->is_array()) {
                for (auto const& item : *loc) {
                    std::string piece;
                    if (item.is_string())
                        piece = item.get<std::string>();
                    else if (item.is_number_integer() && !item.is_number_unsigned())
                        piece = std::to_string(item.get<std::int64_t>());
                    else if (item.is_number_unsigned() &&
                             item.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        piece = std::to_string(item.get<std::uint64_t>());
                    else
                        continue;
                    if (!location.empty())
                        location += '.';
                    location += piece;
                }
            }
            texts.push_back(location.empty() ? msg->get<std::string>() : location + ": " + msg->get<std::string>());
        }
        if (!texts.empty()) {
            std::string joined;
            for (auto const& text : texts) {
                if (!joined.empty())
                    joined += "; ";
                joined += text;
            }
            return joined;
        }
    }
    return detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

ClientFaultV1 account_failure_to_command_error(AccountRequestFailure failure, std::string_view operation,
                                               DesktopErrorCode code_for_401_403)
{
    std::optional<std::uint16_t> status = failure.status;
    DesktopErrorCode code = DesktopErrorCode::Cloud2101;
    switch (failure.kind) {
    case AccountFailureKind::Network: code = DesktopErrorCode::Net2001; break;
    case AccountFailureKind::Timeout: code = DesktopErrorCode::Net2002; break;
    case AccountFailureKind::ResponseParse:
        if (status == 401 || status == 403)
            code = code_for_401_403;
        else if (status == 408)
            code = DesktopErrorCode::Net2002;
        else if (status && *status >= 500 && *status <= 599)
            code = DesktopErrorCode::Cloud2101;
        else
            code = DesktopErrorCode::Cloud2102;
        break;
    case AccountFailureKind::HttpStatus:
        if (auto mapped = failure.code ? map_cloud_error_code(*failure.code) : std::nullopt)
            code = *mapped;
        else if (status == 401 || status == 403)
            code = code_for_401_403;
        else if (status == 408)
            code = DesktopErrorCode::Net2002;
        else
            code = DesktopErrorCode::Cloud2101;
        break;
    }
    std::optional<std::uint16_t> attached;
    if (status && *status >= 100 && *status <= 599)
        attached = status;
    return command_fault(code, operation, account_failure_kind_name(failure.kind), attached);
}

} // namespace tarvex::auth
