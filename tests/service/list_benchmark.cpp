// Share list benchmark: where the program's time goes for a listing of N shares, service excluded.
// A loopback service answers every request with the same listing; the program's list_shares
// command (request, decoding, the result's JSON text) is timed as a whole and in its parts:
//   exchange  the request and the answer's whole body (what the service and the transfer take),
//   decode    the envelope and the share items read from that body,
//   command   run_command("list_shares") as the page's call runs it, exchange included.
// "program" is command minus exchange: the part of the time that is the program's own. Goal:
// under 50 ms for 10,000 shares, growing in proportion.
//
//   list_benchmark [--shares N[,N...]] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "scripted_service.hpp"
#include "service/envelope.hpp"
#include "service/http_exchange.hpp"

namespace {

std::string listing_body(int count) {
  std::string body = R"({"success":true,"data":[)";
  char item[128];
  for (int i = 0; i < count; ++i) {
    std::snprintf(item, sizeof item,
                  R"(%s{"code":"c%06d","url":"https://s.example/c%06d","kind":"file"})",
                  i ? "," : "", i, i);
    body += item;
  }
  return body + "]}";
}

template <class Step>
double median_ms(int rounds, Step step) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    auto started = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 10000, 100000};
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--shares") == 0) {
      counts.clear();
      for (const char* at = argv[i + 1]; *at;) {
        char* end = nullptr;
        counts.push_back(static_cast<int>(std::strtol(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
      }
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    }
  }

  ScriptedService service;
  AppEnv env;
  env.service_base_url = service.base_url();
  AppState state;
  (*state.auth.lock())->token = "bench";
  HttpRequest request;
  request.url = service.base_url() + "/api/shares";
  request.bearer_token = "bench";

  for (int count : counts) {
    service.answer_with(200, listing_body(count));
    std::string body;
    double exchange_ms = median_ms(rounds, [&] { body = exchange(request, {}).value_or(""); });
    double decode_ms = median_ms(rounds, [&] {
      if (!decode_envelope<std::vector<ShareItem>>(body, decode_share_list)) std::abort();
    });
    std::size_t result_bytes = 0;
    double command_ms = median_ms(rounds, [&] {
      CallOutcome outcome = run_command("list_shares", "{}", state, env);
      if (!outcome.ok) {
        std::fprintf(stderr, "list_shares failed: %s\n", outcome.json.c_str());
        std::exit(1);
      }
      result_bytes = outcome.json.size();
    });
    std::printf(
        "shares %d: exchange %.1f ms, decode %.1f ms, command %.1f ms, program %.1f ms "
        "(result %zu bytes)\n",
        count, exchange_ms, decode_ms, command_ms, std::max(0.0, command_ms - exchange_ms),
        result_bytes);
  }
  return 0;
}
