#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "core/json.hpp"
#include "support/capture_log.hpp"

namespace tarvex {
namespace {

using Code = DesktopErrorCode;

TEST(FaultTest, KindToCodeThroughTheThreeConversions)
{
    struct Case {
        AppError error;
        Code general;
        Code runtime; // fallback Update5001 marks "fallback"
        Code account;
    };
    Code const fb = Code::Update5001;
    Case const cases[] = {
        {AppError::storage("x"), Code::Storage4102, fb, Code::Storage4103},
        {AppError::write_actor_closed(), Code::Storage4103, fb, Code::Storage4103},
        {AppError::timeout("x"), Code::Agent3104, Code::Net2002, Code::Net2002},
        {AppError::io(IoErrorKind::NotFound, "x"), Code::File4002, fb, fb},
        {AppError::io(IoErrorKind::PermissionDenied, "x"), Code::File4001, fb, fb},
        {AppError::io(IoErrorKind::TimedOut, "x"), Code::Net2002, Code::Net2002, Code::Net2002},
        {AppError::io(IoErrorKind::AlreadyExists, "x"), Code::Core9001, fb, fb},
        {AppError::auth_session_expired(), Code::Auth1006, Code::Auth1006, fb},
        {AppError::runtime_unavailable("x"), Code::Runtime3001, Code::Runtime3001, fb},
        {AppError::runtime_download("x"), Code::Runtime3002, Code::Runtime3002, fb},
        {AppError::runtime_integrity("x"), Code::Runtime3003, Code::Runtime3003, fb},
        {AppError::adapter("x"), Code::File4003, fb, fb},
        {AppError::llm_gateway("x"), Code::Llm2201, fb, fb},
        {AppError::agent_start_failed(), Code::Agent3102, fb, fb},
        {AppError::validation("x"), Code::Core9001, fb, fb},
        {AppError::cloud_api(" \n web_login_required \r\n"), Code::Auth1005, fb, fb},
        {AppError::cloud_api("WEB_LOGIN_REQUIRED"), Code::Cloud2101, fb, fb},
        {AppError::cloud_api("email 或密码错误"), Code::Auth1008, fb, fb},
        {AppError::cloud_api("该登录会话已失效，请重新登录"), Code::Auth1006, fb, fb},
        // A full disk answers the storage write code wherever it arises.
        {AppError::storage_from_database("database or disk is full", 13), Code::Storage4103, Code::Storage4103,
         Code::Storage4103},
        {AppError::io_from_errno(ENOSPC), Code::Storage4103, Code::Storage4103, Code::Storage4103},
        {AppError::io_from_errno(EIO), Code::Core9001, fb, fb},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(format_app_error(c.error));
        EXPECT_EQ(into_command_error(c.error, "op").code, c.general);
        EXPECT_EQ(convert_runtime_app_error(c.error, "op", fb).code, c.runtime);
        EXPECT_EQ(convert_account_app_error(c.error, "op", fb).code, c.account);
    }
}

TEST(FaultTest, FaultEventCarriesNormalisedValuesAndTheCauseOnlyInItsOwnField)
{
    testing::CaptureLog capture;
    auto fault = command_error_from_message("failure text 42", "settings.save");
    EXPECT_EQ(fault.code, Code::Core9001);
    auto events = capture.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(events.size(), 1u);
    auto const& event = events[0];
    EXPECT_EQ(event.level, log::Level::Error);
    EXPECT_EQ(event.message, "desktop operation failed");
    EXPECT_EQ(event.fields.at("event"), "desktop_structured_fault");
    EXPECT_EQ(event.fields.at("error_code"), "TVX-CORE-9001");
    EXPECT_EQ(event.fields.at("incident_id"), fault.incident_id);
    EXPECT_EQ(event.fields.at("source_kind"), "other");
    EXPECT_EQ(event.fields.at("phase"), "command");
    EXPECT_EQ(event.fields.at("cause"), "failure text 42");
    for (auto const& [name, value] : event.fields)
        EXPECT_TRUE(name == "cause" || value.find("failure text") == std::string::npos) << name;
    // The record the front-end receives holds none of it.
    EXPECT_EQ(serialize_client_fault(fault).dump().find("failure"), std::string::npos);

    struct Case {
        std::optional<std::uint16_t> http;
        std::optional<std::int32_t> sqlite;
        std::optional<std::uint64_t> elapsed;
        std::string http_logged, sqlite_logged, elapsed_logged;
    };
    Case const cases[] = {
        {99, -5, 86'400'001, "0", "-1", "86400000"},
        {600, 0, 5, "0", "0", "5"},
        {100, 2067, std::nullopt, "100", "2067", "0"},
        {599, std::nullopt, std::nullopt, "599", "-1", "0"},
    };
    for (auto const& c : cases) {
        testing::CaptureLog inner;
        (void)new_command_error(Code::Net2001, "op", "src", c.http, c.sqlite, FaultPhase::Startup, c.elapsed);
        auto logged = inner.with_target(std::string(desktop_fault_target)).at(0);
        EXPECT_EQ(logged.fields.at("http_status"), c.http_logged);
        EXPECT_EQ(logged.fields.at("sqlite_code"), c.sqlite_logged);
        EXPECT_EQ(logged.fields.at("elapsed_ms"), c.elapsed_logged);
        EXPECT_EQ(logged.fields.at("phase"), "startup");
    }
}

TEST(FaultTest, EveryConversionLogsTheCauseBesideTheIncidentId)
{
    struct Case {
        std::function<ClientFaultV1()> convert;
        std::string code;
        std::string source_kind;
        std::string cause;
    };
    auto const full = [] { return AppError::storage_from_database("database or disk is full", 13); };
    Case const cases[] = {
        {[&] { return into_command_error(full(), "memory.entry.update"); }, "TVX-STORAGE-4103", "storage",
         R"(Storage(DatabaseError { code: 13, message: "database or disk is full" }))"},
        {[&] { return convert_account_app_error(AppError::io_from_errno(ENOSPC), "op", Code::Auth1001); },
         "TVX-STORAGE-4103", "io", "Io(IoError { kind: StorageFull, message: \"No space left on device (os error 28)\" })"},
        {[&] { return convert_runtime_app_error(AppError::validation("bad"), "op", Code::Runtime3002); },
         "TVX-RUNTIME-3002", "validation", R"(Validation("bad"))"},
        // The commands whose failures all answer TVX-CORE-9001 keep that, but not for a full disk.
        {[&] { return command_error_as_other(AppError::validation("记忆已被修改"), "memory.entry.update"); },
         "TVX-CORE-9001", "other", "业务校验失败: 记忆已被修改"},
        {[&] { return command_error_as_other(full(), "memory.entry.update"); }, "TVX-STORAGE-4103", "storage",
         R"(Storage(DatabaseError { code: 13, message: "database or disk is full" }))"},
        // Those that log the error's own text log it without the kind's prefix.
        {[&] { return command_error_as_message(AppError::validation("插件已安装: demo"), "plugin.install"); },
         "TVX-CORE-9001", "other", "插件已安装: demo"},
        {[&] { return command_error_as_message(full(), "plugin.market.sync"); }, "TVX-STORAGE-4103", "storage",
         R"(Storage(DatabaseError { code: 13, message: "database or disk is full" }))"},
        {[&] { return command_error_as_message(AppError::io_from_errno(ENOSPC), "plugin.install"); },
         "TVX-STORAGE-4103", "io", "Io(IoError { kind: StorageFull, message: \"No space left on device (os error 28)\" })"},
        {[&] { return command_fault(Code::Core9001, "desktop.window.show", "windowMissing"); }, "TVX-CORE-9001",
         "windowMissing", ""},
    };
    for (auto const& c : cases) {
        testing::CaptureLog capture;
        auto fault = c.convert();
        auto events = capture.with_target(std::string(desktop_fault_target));
        ASSERT_EQ(events.size(), 1u) << c.cause;
        EXPECT_EQ(desktop_error_code_text(fault.code), c.code) << c.cause;
        EXPECT_EQ(events[0].fields.at("error_code"), c.code) << c.cause;
        EXPECT_EQ(events[0].fields.at("incident_id"), fault.incident_id) << c.cause;
        EXPECT_EQ(events[0].fields.at("source_kind"), c.source_kind) << c.cause;
        EXPECT_EQ(events[0].fields.at("cause"), c.cause);
    }
}

TEST(FaultTest, RecordHasExactlyThreeKeysAndFreshIds)
{
    auto first = into_command_error(AppError::other("x"), "op");
    auto second = into_command_error(AppError::other("x"), "op");
    EXPECT_NE(first.incident_id, second.incident_id);
    EXPECT_EQ(first.incident_id.size(), 36u);
    EXPECT_EQ(first.incident_id, [&] {
        std::string lower = first.incident_id;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    EXPECT_EQ(first.incident_id[14], '4');
    auto value = serialize_client_fault(first);
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(value.at("schemaVersion"), 1);
    EXPECT_EQ(value.at("code"), "TVX-CORE-9001");
    auto parsed = parse_client_fault(value);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->incident_id, first.incident_id);
}

TEST(FaultTest, RetryDelayIsWrittenOnlyWhenSet)
{
    auto fault = new_client_fault(Code::Llm2202);
    EXPECT_EQ(serialize_client_fault(fault).dump().find("retryAfterSeconds"), std::string::npos);
    EXPECT_TRUE(serialize_client_fault(fault).at("schemaVersion").is_number());
    fault.retry_after_seconds = 0;
    auto text = serialize_client_fault(fault).dump();
    EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"code":"TVX-LLM-2202","incidentId":")")) << text;
    EXPECT_TRUE(text.ends_with(R"(","retryAfterSeconds":0})")) << text;
    auto tree = client_fault_value(fault);
    EXPECT_EQ(tree.begin().key(), "code");
    EXPECT_EQ(tree.at("retryAfterSeconds"), 0);
    EXPECT_EQ(parse_client_fault(tree)->retry_after_seconds, 0U);
}

TEST(FaultTest, ParsingCodesIsExact)
{
    EXPECT_EQ(parse_desktop_error_code("TVX-CORE-9001"), Code::Core9001);
    EXPECT_EQ(parse_desktop_error_code("TVX-AUTH-1001"), Code::Auth1001);
    for (auto text : {"tvx-core-9001", "TVX-CORE-9001 ", "TVX-CORE-9002"}) {
        auto parsed = parse_desktop_error_code(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().message().find("unknown variant"), std::string::npos);
    }
}

} // namespace
} // namespace tarvex
