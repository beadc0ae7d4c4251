#!/usr/bin/env bash
# scripts/check_coroutine_defaults.py finds a defaulted parameter on a function that returns an
# awaitable, however the declaration is written, and passes the forms that default nothing.
#   coroutine_defaults_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/scripts/check_coroutine_defaults.py"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
expect() { # expect found|clean NAME TEXT
  local file=$scratch/case.hpp output status=0
  printf '%b\n' "$3" > "$file"
  output=$(python3 "$check" "$scratch" "$file" 2>&1) || status=$?
  if [[ $1 == found && $status -ne 1 ]] || [[ $1 == clean && $status -ne 0 ]]; then
    echo "FAIL $2: expected $1, got status $status: $output" >&2
    failures=$((failures + 1))
  else
    echo "ok $2"
  fi
}

while IFS='|' read -r verdict name text; do
  expect "$verdict" "$name" "$text"
done <<'CASES'
found|class default on one line|asio::awaitable<Result<void>> connect(Services services, Package package = {});
found|default over several lines|[[nodiscard]] boost::asio::awaitable<Result<std::vector<int>>>\nlist(Runtime& runtime,\n     Options options = Options{});
found|nested template in the return type|awaitable<std::expected<std::vector<std::pair<int, int>>, Failure>> f(int a, std::string b = "x");
found|member function|struct C {\n    [[nodiscard]] virtual boost::asio::awaitable<int> read(std::size_t most = 32 << 10) = 0;\n};
found|trailing return type|auto fetch(std::string url, Limits limits = {}) -> asio::awaitable<Result<Body>>;
found|a lambda|auto task = [](int a = 1) mutable -> boost::asio::awaitable<void> { co_return; };
found|default after a parameter holding parentheses|awaitable<void> run(std::function<bool(int)> keep, std::chrono::seconds limit = std::chrono::seconds(5));
found|default after a comparison in a template argument|awaitable<void> run(std::enable_if_t<(N >= 2), int> n, int m = 1);
found|a pointer defaulted to null|awaitable<Result<void>> initialize(std::optional<Failure>* failure = nullptr);
found|a return type named by an alias|using SkillTask = boost::asio::awaitable<Result<Skill>>;\nSkillTask find(std::string name, Options options = {});
found|a return type named by an alias template|template <class T>\nusing Task = boost::asio::awaitable<Result<T>>;\nTask<int> count(Filter filter = {});
found|default after a comparison in the return type's template argument|awaitable<std::enable_if_t<(N >= 2), int>> run(int a = 1);
found|default after a comparison in parentheses of a template argument|awaitable<void> run(std::array<int, (N < 2)> a, int b = 1);
found|an arrow in the return type's template argument|awaitable<std::function<auto(int) -> int>> run(int a = 1);
found|default after a digit separator|awaitable<void> run(std::array<int, 1'000> a, int b = 1);
found|default after a raw string spanning lines|auto const page = R"(one\n"")"; awaitable<void> f(int a = 1);
found|default after a prefixed raw string spanning lines|auto const page = u8R"x(one\n"")x"; awaitable<void> f(int a = 1);
found|a return type named by a macro|#define TASK boost::asio::awaitable<Result<void>>\nTASK run(int a = 1);
found|a return type named by a function-like macro|#define TASK(T) boost::asio::awaitable<Result<T>>\nTASK(int) run(int a = 1);
found|a return type named by a typedef|typedef boost::asio::awaitable<void> Task;\nTask run(int a = 1);
found|a trailing return type named by an alias|using Task = boost::asio::awaitable<Result<int>>;\nauto run(int a = 1) -> Task;
found|a trailing return type named by an alias template|template <class T>\nusing Task = boost::asio::awaitable<Result<T>>;\nauto run(int a = 1) -> Task<int>;
found|a coroutine lambda with a noexcept condition|auto task = [](int a = 1) mutable noexcept(true) -> boost::asio::awaitable<void> { co_return; };
found|a coroutine lambda returning an alias|using Task = boost::asio::awaitable<void>;\nauto task = [&](Options o = {}) -> Task { co_return; };
clean|an alias of a pointer to a coroutine|using Action = asio::awaitable<Result<int>> (*)(Call&);\nAction pick(std::string name = "x");
clean|no default|asio::awaitable<Result<void>> connect(Services services, Package package);
clean|a default on a function returning no awaitable|Result<void> connect(Services services, Package package = {});
clean|an equals sign in a comment|awaitable<void> run(int a /* = 1 */, int b); // b = 2
clean|an equals sign in a string|awaitable<void> run(int a, std::string b); constexpr char const* text = "f(int a = 1)";
clean|an awaitable parameter beside a defaulted one|void spawn(asio::awaitable<void> task, Policy policy = {});
clean|a comparison in a template argument|awaitable<std::enable_if_t<(N == 2), int>> run(std::array<int, (N <= 3)> a);
clean|a forwarding overload|inline awaitable<void> run(int a) { return run(a, 1); }
clean|a declaration inside a raw string spanning lines|auto const page = R"(\nawaitable<void> f(int a = 1);\n)";
clean|a return type named by a function-like macro, no default|#define TASK(T) boost::asio::awaitable<Result<T>>\nTASK(int) run(int a);
CASES

[[ $failures -eq 0 ]]
