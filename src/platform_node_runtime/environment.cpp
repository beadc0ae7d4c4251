#include "platform_node_runtime/environment.hpp"

#include "core/child_process.hpp"
#include "core/text.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tarvex::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

// Equal as paths: doubled and trailing "/" and "." elements make no difference, case does.
std::string path_key(std::string_view entry)
{
    if (entry.empty())
        return {};
    std::string key = entry.starts_with('/') ? "/" : "";
    std::size_t start = 0;
    while (start <= entry.size()) {
        auto end = entry.find('/', start);
        if (end == std::string_view::npos)
            end = entry.size();
        auto const element = entry.substr(start, end - start);
        if (!element.empty() && element != ".") {
            if (!key.empty() && key.back() != '/')
                key += '/';
            key += element;
        }
        start = end + 1;
    }
    return key.empty() ? std::string(".") : key;
}

} // namespace

std::map<std::string, std::string> node_runtime_env(fs::path const& runtime_dir, fs::path const& node_executable,
                                                    fs::path const& node_modules,
                                                    std::optional<std::optional<std::string_view>> inherited_path)
{
    auto const node_dir = node_executable.has_parent_path() ? node_executable.parent_path() : runtime_dir;
    std::vector<std::string> entries{utf8_lossy(node_dir.native()), utf8_lossy((node_modules / ".bin").native())};
    std::vector<std::string> keys{path_key(entries[0]), path_key(entries[1])};

    std::optional<std::string_view> path;
    if (inherited_path)
        path = *inherited_path;
    else if (char const* value = std::getenv("PATH"))
        path = value;
    if (path) {
        std::size_t start = 0;
        while (start <= path->size()) {
            auto end = path->find(':', start);
            if (end == std::string_view::npos)
                end = path->size();
            std::string entry(path->substr(start, end - start));
            auto key = path_key(entry);
            if (std::ranges::find(keys, key) == keys.end()) {
                keys.push_back(std::move(key));
                entries.push_back(std::move(entry));
            }
            start = end + 1;
        }
    }
    // An entry holding ":" cannot be written into a search path; the node directory alone
    // still finds the runtime's own programs.
    std::string joined;
    bool const joinable = std::ranges::none_of(entries, [](auto const& e) { return e.find(':') != std::string::npos; });
    if (joinable) {
        for (auto const& entry : entries) {
            if (&entry != &entries.front())
                joined += ':';
            joined += entry;
        }
    } else {
        joined = entries.front();
    }
    return {
        {"TARVEX_PLATFORM_NODE_RUNTIME_DIR", utf8_lossy(runtime_dir.native())},
        {"TARVEX_PLATFORM_NODE_EXECUTABLE", utf8_lossy(node_executable.native())},
        {"NODE_PATH", utf8_lossy(node_modules.native())},
        {"PATH", std::move(joined)},
    };
}

std::vector<std::string> managed_node_arguments(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), std::string(node_system_ca_flag));
    return arguments;
}

void add_machine_certificates(std::map<std::string, std::string>& env)
{
    if (env.contains("NODE_EXTRA_CA_CERTS"))
        return;
    if (auto const given = env.find("SSL_CERT_FILE"); given != env.end()) {
        env.emplace("NODE_EXTRA_CA_CERTS", given->second);
        return;
    }
    std::string const machine_file = ::X509_get_default_cert_file();
    std::error_code error;
    if (fs::is_regular_file(machine_file, error))
        env.emplace("NODE_EXTRA_CA_CERTS", machine_file);
}

std::vector<std::string> node_child_environment(std::map<std::string, std::string> const& env,
                                                char const* const* source)
{
    std::vector<std::string> result;
    for (auto& entry : child::allow_listed_environment(child::runtime_environment_allow_list, source)) {
        auto const name = std::string_view(entry).substr(0, entry.find('='));
        if (!env.contains(std::string(name)))
            result.push_back(std::move(entry));
    }
    for (auto const& [name, value] : env)
        result.push_back(name + "=" + value);
    return result;
}

} // namespace tarvex::platform_node_runtime
