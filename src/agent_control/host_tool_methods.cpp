#include "agent_control/host_tool_methods.hpp"

#include <algorithm>
#include <array>

#include "agent_control/intent.hpp"
#include "agent_control/server_state.hpp"
#include "core/async.hpp"
#include "core/json_write.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace tarvex::agent_control {

namespace {

using tools::CapabilityCatalogEntry;

bool builtin_name(std::string_view rest)
{
    if (rest.empty())
        return false;
    for (char c : rest)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

bool known_source(std::string_view source)
{
    if (is_blank(source) || source.find('/') != std::string_view::npos ||
        source.find('\\') != std::string_view::npos || source.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view builtin = "tarvex:builtin:";
    if (source.starts_with(builtin))
        return builtin_name(source.substr(builtin.size()));
    return source.starts_with("mcp:") || source.starts_with("chrome:") || source.starts_with("tarvex:package:");
}

template <std::size_t N>
bool one_of(std::string_view word, std::array<std::string_view, N> const& words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool examples_within_limits(std::vector<tools::ToolDirectIntentExampleV1> const& examples)
{
    if (examples.size() > 32)
        return false;
    for (auto const& example : examples) {
        if (is_blank(example.prompt) || utf8_char_count(example.prompt) > 1024 ||
            example.recent_user_prompts.size() > 4)
            return false;
        std::size_t total = 0;
        for (auto const& recent : example.recent_user_prompts) {
            if (is_blank(recent) || utf8_char_count(recent) > 1024)
                return false;
            total += utf8_char_count(recent);
        }
        if (total > 4096)
            return false;
    }
    return true;
}

bool contains(std::string const& text, std::string const& term) { return text.find(term) != std::string::npos; }

json entries_json(std::vector<HostToolEntry> const& entries)
{
    auto out = json::array();
    for (auto const& item : entries)
        out.push_back(tools::serialize_capability_catalog_entry(item.entry));
    return out;
}

// The adapter's catalog with every entry checked, in the adapter's order.
Task<std::vector<HostToolEntry>> checked_catalog(ControlServerState& server)
{
    auto listed = co_await server.handlers.host_tools->list_host_tool_catalog();
    auto catalog = CO_TRY(listed);
    for (auto const& item : catalog)
        CO_TRY(validate_host_tool_descriptor(item.entry));
    co_return catalog;
}

void sort_by_name(std::vector<HostToolEntry>& catalog)
{
    std::stable_sort(catalog.begin(), catalog.end(),
                     [](auto const& a, auto const& b) { return a.entry.name < b.entry.name; });
}

// The entry a call or a decision names, checked alone and still of the identity the runtime saw.
Task<HostToolEntry> identified_entry(ControlServerState& server, std::string const& name,
                                     std::string const& capability_id, std::string const& schema_hash,
                                     bool must_be_available)
{
    auto listed = co_await server.handlers.host_tools->list_host_tool_catalog();
    auto catalog = CO_TRY(listed);
    auto found = std::find_if(catalog.begin(), catalog.end(), [&](auto const& item) { return item.entry.name == name; });
    if (found == catalog.end())
        co_return std::unexpected(AppError::invalid_input("host tool does not exist"));
    CO_TRY(validate_host_tool_descriptor(found->entry));
    if (must_be_available && found->entry.availability != "available")
        co_return std::unexpected(AppError::validation("host tool is not executable: " + found->entry.availability));
    if (found->entry.capability_id != capability_id || found->entry.schema_hash != schema_hash)
        co_return std::unexpected(AppError::validation("host tool capability changed; search the catalog again"));
    co_return std::move(*found);
}

} // namespace

Result<void> validate_host_tool_descriptor(CapabilityCatalogEntry const& entry)
{
    static constexpr std::array<std::string_view, 5> availabilities{"available", "unavailable", "needs_auth",
                                                                    "needs_review", "disabled"};
    static constexpr std::array<std::string_view, 3> action_classes{"read", "reversible_write", "irreversible"};
    bool ok = !is_blank(entry.capability_id) && !is_blank(entry.capability_version) && !is_blank(entry.schema_hash) &&
              !is_blank(entry.name) && entry.description.size() <= 16384 && known_source(entry.source) &&
              one_of(entry.availability, availabilities) && one_of(entry.action_class, action_classes) &&
              entry.input_schema.is_object() && examples_within_limits(entry.direct_intent_examples);
    if (!ok)
        return std::unexpected(AppError::validation("unsafe host tool descriptor"));
    return {};
}

std::uint64_t tool_search_score(CapabilityCatalogEntry const& entry, std::vector<std::string> const& terms)
{
    if (terms.empty())
        return entry.preferred ? 1 : 0;
    std::uint64_t score = entry.preferred ? 100 : 0;
    auto name = unicode_lowercase(entry.name);
    auto identity = unicode_lowercase(entry.capability_id + " " + entry.source);
    auto description = unicode_lowercase(entry.description);
    for (auto const& term : terms) {
        if (name == term)
            score += 80;
        else if (contains(name, term))
            score += 40;
        if (contains(identity, term))
            score += 20;
        if (contains(description, term))
            score += 8;
    }
    return score;
}

Task<ControlResult> list_tools_method(ControlServerState& server)
{
    // The generation is read before the catalogue: a change while it is listed leaves a text
    // tagged with the older generation, which the next call rebuilds.
    auto generation = server.handlers.host_tools->catalog_generation();
    if (generation) {
        std::lock_guard lock(server.tool_list_mutex);
        if (server.tool_list_text && server.tool_list_generation == generation)
            co_return server.tool_list_text;
    }
    auto checked = co_await checked_catalog(server);
    auto catalog = CO_TRY(checked);
    sort_by_name(catalog);
    json result{{"tools", entries_json(catalog)}};
    if (!generation)
        co_return result;
    auto text = std::make_shared<std::string const>(write_json_text(result));
    {
        std::lock_guard lock(server.tool_list_mutex);
        if (!server.tool_list_generation || *server.tool_list_generation <= *generation) {
            server.tool_list_generation = generation;
            server.tool_list_text = text;
        }
    }
    co_return text;
}

Task<json> search_tools_method(ControlServerState& server, ToolSearchParams params)
{
    auto terms = split_search_terms(params.query);
    auto checked = co_await checked_catalog(server);
    auto catalog = CO_TRY(checked);
    std::vector<std::pair<std::uint64_t, HostToolEntry>> scored;
    for (auto& item : catalog)
        scored.emplace_back(tool_search_score(item.entry, terms), std::move(item));
    std::stable_sort(scored.begin(), scored.end(), [](auto const& a, auto const& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second.entry.name < b.second.entry.name;
    });
    auto limit = std::clamp<std::uint64_t>(params.limit, 1, 50);
    std::vector<HostToolEntry> kept;
    for (auto& [score, item] : scored)
        if (score > 0 && kept.size() < limit)
            kept.push_back(std::move(item));
    co_return json{{"query", params.query}, {"tools", entries_json(kept)}};
}

Task<json> route_tool_method(ControlServerState& server, ToolRouteParams params)
{
    auto checked = co_await checked_catalog(server);
    auto catalog = CO_TRY(checked);
    std::vector<std::array<std::string, 3>> candidates;
    for (auto const& item : catalog) {
        auto const& entry = item.entry;
        if (!entry.preferred || entry.availability != "available")
            continue;
        bool matched = std::any_of(entry.direct_intent_examples.begin(), entry.direct_intent_examples.end(),
                                   [&](auto const& example) {
                                       return matches_direct_intent(params.prompt, params.recent_user_prompts, example);
                                   });
        if (matched)
            candidates.push_back({entry.capability_id, entry.name, entry.schema_hash});
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() != 1)
        co_return json{{"directive", nullptr}};
    auto const& chosen = candidates.front();
    co_return json{{"directive", {{"capabilityId", chosen[0]}, {"name", chosen[1]}, {"schemaHash", chosen[2]}}}};
}

Task<json> call_tool_method(ControlServerState& server, ToolCallParams params)
{
    auto identified = co_await identified_entry(server, params.name, params.capability_id, params.schema_hash, true);
    auto entry = CO_TRY(identified);
    {
        std::lock_guard lock(server.active_calls_mutex);
        if (!server.active_calls.insert(params.call_id).second)
            co_return std::unexpected(AppError::validation("tool call id is already active"));
    }
    ScopeGuard forget_call([&] {
        std::lock_guard lock(server.active_calls_mutex);
        server.active_calls.erase(params.call_id);
    });

    // The runtime's word alone does not grant approval: an approved decision that this server
    // recorded for the same call and identity must back it, and it serves one call only.
    bool approval_granted = false;
    if (params.approval_granted) {
        std::lock_guard lock(server.approvals_mutex);
        auto found = server.approvals.find({params.call_id, params.capability_id, params.schema_hash});
        if (found != server.approvals.end()) {
            server.approvals.erase(found);
            approval_granted = true;
        }
    }

    std::optional<AsyncMutex::Guard> browser_permit;
    if (entry.browser_tool) {
        auto locked = co_await server.registry->browser_tool_lock.lock();
        browser_permit.emplace(CO_TRY(std::move(locked)));
    }
    auto executed = co_await server.handlers.host_tools->execute_host_tool(params.name, params.call_id,
                                                                          std::move(params.arguments), approval_granted);
    browser_permit.reset();
    co_return executed;
}

Task<json> cancel_tool_method(ControlServerState& server, ToolCancelParams params)
{
    auto cancelled = co_await server.handlers.host_tools->cancel_host_tool_call(params.call_id);
    auto found = CO_TRY(cancelled);
    co_return json{{"cancelled", found}};
}

Task<json> approval_decision_method(ControlServerState& server, ToolApprovalDecisionParams params)
{
    auto identified = co_await identified_entry(server, params.name, params.capability_id, params.schema_hash, false);
    CO_TRY(identified);
    auto recorded = co_await server.handlers.host_tools->record_tool_approval_decision(
        params.name, params.call_id, params.capability_id, params.schema_hash, params.context_id, params.approved);
    auto written = CO_TRY(recorded);
    if (params.approved) {
        std::lock_guard lock(server.approvals_mutex);
        server.approvals.insert({params.call_id, params.capability_id, params.schema_hash});
    }
    co_return json{{"recorded", written}};
}

} // namespace tarvex::agent_control
