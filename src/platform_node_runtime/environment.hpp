#pragma once
// The environment of Node children started from a prepared runtime.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform_node_runtime {

// The four entries a Node child gets on top of what it inherits: the runtime directory and
// executable, NODE_PATH (the node_modules directory alone) and PATH (the node directory and
// node_modules/.bin first, then this program's PATH without repeats). `inherited_path` is this
// program's PATH when not given.
[[nodiscard]] std::map<std::string, std::string>
node_runtime_env(std::filesystem::path const& runtime_dir, std::filesystem::path const& node_executable,
                 std::filesystem::path const& node_modules,
                 std::optional<std::optional<std::string_view>> inherited_path = std::nullopt);

// Every child this program starts on the managed Node trusts the machine's certificate store
// (OpenSSL's default file and folder) beside the authorities bundled with Node, as the user's own
// tools do: behind a proxy that re-signs TLS with an authority the machine trusts, a download
// would otherwise fail. Given as an argument, so that no child's environment widens.
inline constexpr std::string_view node_system_ca_flag = "--use-system-ca";
// The arguments of a managed Node child: the flag above, then `arguments` (Node's own flags, the
// script and its arguments).
[[nodiscard]] std::vector<std::string> managed_node_arguments(std::vector<std::string> arguments);

// An argument reaches that one process, not the Node programs it starts in turn (the server
// `npm exec` starts behind npx, on whichever Node PATH finds). Their trust comes from the
// environment instead: NODE_EXTRA_CA_CERTS, which every Node reads, names the machine's store
// file, the child's own SSL_CERT_FILE when `env` sets one, else OpenSSL's default file. Nothing is
// added when `env` already names extra authorities or the machine has no such file.
void add_machine_certificates(std::map<std::string, std::string>& env);

// "NAME=value" entries of a Node child: the allow-listed variables of this program, then the
// runtime's entries on top (replacing an inherited one of the same name).
[[nodiscard]] std::vector<std::string> node_child_environment(std::map<std::string, std::string> const& env,
                                                              char const* const* source = nullptr);

} // namespace tarvex::platform_node_runtime
