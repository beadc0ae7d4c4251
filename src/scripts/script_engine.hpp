#pragma once
// One run of a user script in a fresh QuickJS runtime: the sandbox prelude, the context object
// with its host functions, the result wrapper and the conversions in and out. It runs inside the
// script runner (runner_main.cpp), which contains what the engine cannot: native built-ins that
// never poll the interrupt, and crashes. Links only QuickJS, the decimal type and nlohmann-json.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace tarvex::scripts {

// The error kinds a run can end with, by their camelCase names.
inline constexpr std::string_view engine_kind_timeout = "timeout";
inline constexpr std::string_view engine_kind_security = "securityViolation";
inline constexpr std::string_view engine_kind_other = "other";

struct EngineFailure {
    std::string kind; // camelCase kind name
    std::string message;
    friend bool operator==(EngineFailure const&, EngineFailure const&) = default;
};

struct EngineLimits {
    std::uint64_t fuel_ms = 100;
    std::uint64_t memory_mb = 32;
};

// A result nested deeper than this, or whose compact text grows past the size bound, fails.
inline constexpr std::size_t script_output_max_depth = 128;
inline constexpr std::size_t script_output_max_bytes = 10'485'760;
// Characters of a log text that are kept.
inline constexpr std::size_t script_log_max_chars = 512;

// Receives each log text, already cut.
using EngineLogSink = std::function<void(std::string)>;

using EngineResult = std::variant<nlohmann::json, EngineFailure>;

// Runs `source` (which defines a global `compute`) against `input`.
[[nodiscard]] EngineResult run_script_engine(std::string_view source, nlohmann::json const& input,
                                             EngineLimits limits, EngineLogSink const& log);

// What `compute` threw, as the run's failure: a security refusal or a zero divisor is a
// securityViolation, anything else `other`.
[[nodiscard]] EngineFailure classify_script_error(std::string_view text);

// The text a log call keeps: the first 512 characters, then "…" when there were more.
[[nodiscard]] std::string cut_script_log_text(std::string_view text);

} // namespace tarvex::scripts
