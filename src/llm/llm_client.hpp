#pragma once
// The LLM client as the rest of the program reaches it through managed state "llm". Only its
// health check exists so far; requests arrive with the LLM client work.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace tarvex::llm {

enum class LlmHealthStatus : std::uint8_t { Ok = 0, Warn = 1, Err = 2 };

struct LlmHealth {
    LlmHealthStatus status = LlmHealthStatus::Err;
    std::uint64_t latency_ms = 0;
};

class LlmClient {
public:
    virtual ~LlmClient() = default;
    // Never fails; an unreadable or incomplete default route gives Err.
    [[nodiscard]] virtual boost::asio::awaitable<LlmHealth> llm_health_check() = 0;
};

} // namespace tarvex::llm
