#pragma once
// Records of the cloud chat sync that other areas read from the database.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvex::chat {

// One message as the cloud chat sync exchanges it.
struct CloudChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::string created_at;
    std::optional<std::string> client_created_at;
    std::optional<nlohmann::json> tool_calls;
    std::optional<nlohmann::json> content_blocks;
    std::optional<std::string> feedback; // "up" or "down"
};

} // namespace tarvex::chat
