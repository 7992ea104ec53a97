// The host with one benchmark-only command: "bench_big_answer" answers a
// string of 20 MB.
#include <string>

#include "app/run.h"

int main() {
  corvalent::ShellExtensions extensions;
  extensions.commands.emplace("bench_big_answer", [](const nlohmann::json&) -> corvalent::CommandOutcome {
    return corvalent::to_json_text(nlohmann::json(std::string(20 * 1000 * 1000, 'x')));
  });
  corvalent::run(std::move(extensions));
}
