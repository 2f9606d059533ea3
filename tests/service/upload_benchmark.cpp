// Upload benchmark: uploads one large file to the development service through create_file_share
// and with `curl -F` in the same run, and reports each one's throughput and the program's peak
// resident memory above its idle figure. Goals: peak under 64 MiB above idle, throughput within
// 2x of curl.
//
//   upload_benchmark [--size-mib N] [--rounds N] [--dir DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <vector>

#include "commands/commands.hpp"
#include "dev_service_process.hpp"
#include "memory_usage.hpp"
#include "test_support.hpp"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

void write_random_file(const std::filesystem::path& path, long long size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 generator(42);
  std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
  for (long long written = 0; written < size;) {
    for (auto& word : chunk) word = generator();
    auto length = std::min<long long>(size - written, static_cast<long long>(chunk.size() * 8));
    out.write(reinterpret_cast<const char*>(chunk.data()), length);
    written += length;
  }
}

struct CurlRun {
  bool ok = false;
  double seconds = 0;
  long max_rss_kib = 0;
};

// `curl -F file=@path` with the bearer token; the answer is discarded, the exit status checked.
CurlRun run_curl(const std::string& url, const std::string& token,
                 const std::filesystem::path& path) {
  std::string authorization = "authorization: Bearer " + token;
  std::string form = "file=@" + path.string();
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execlp("curl", "curl", "-sS", "--noproxy", "*", "--fail-with-body", "-H",
             authorization.c_str(), "-F", form.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  CurlRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

void remove_stored_uploads(const std::filesystem::path& service_dir) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(service_dir / "files", ignored))
    std::filesystem::remove(entry.path(), ignored);
}

}  // namespace

int main(int argc, char** argv) {
  long long size_mib = 1024;
  int rounds = 1;
  std::optional<std::filesystem::path> dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib")
      size_mib = std::stoll(argv[i + 1]);
    else if (option == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (option == "--dir")
      dir = argv[i + 1];
  }

  ScratchFolder scratch;
  std::filesystem::path work = dir ? *dir : scratch.path();
  std::filesystem::create_directories(work);
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (work / "bench-config.json").string());
  auto file = work / "upload-benchmark.bin";
  const long long size = size_mib * 1024 * 1024;
  write_random_file(file, size);

  DevServiceProcess service((work / "service").string());
  AppState state;
  AppEnv env{service.base_url(), std::unexpected(std::string("not needed"))};
  if (auto logged_in = login(state, env, "demo@zorv.dev", "demo1234"); !logged_in) {
    std::cerr << "login failed: " << logged_in.error() << "\n";
    return 1;
  }
  std::string token = *(*state.auth.lock())->token;

  std::printf("upload of %lld MiB to %s\n", size_mib, service.base_url().c_str());
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    if (!reset_peak_memory()) std::cerr << "warning: cannot reset the peak memory figure\n";
    long long idle = process_memory_bytes("VmRSS");
    auto start = std::chrono::steady_clock::now();
    auto share = create_file_share(state, env, file.string());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long peak = process_memory_bytes("VmHWM");
    remove_stored_uploads(work / "service");
    if (!share) {
      std::cerr << "create_file_share failed: " << share.error() << "\n";
      return 1;
    }
    CurlRun curl = run_curl(service.base_url() + "/api/shares", token, file);
    remove_stored_uploads(work / "service");
    if (!curl.ok) std::cerr << "curl failed\n";

    double ours = size / kMiB / seconds, theirs = size / kMiB / curl.seconds;
    std::printf("round %d\n", round);
    std::printf(
        "  create_file_share: %.2f s, %.1f MiB/s; peak resident %.1f MiB above idle (idle %.1f "
        "MiB)\n",
        seconds, ours, (peak - idle) / kMiB, idle / kMiB);
    std::printf("  curl -F:           %.2f s, %.1f MiB/s; curl's own peak resident %.1f MiB\n",
                curl.seconds, theirs, curl.max_rss_kib / 1024.0);
    std::printf(
        "  throughput ratio curl/ours: %.2f (goal <= 2.00); peak goal < 64 MiB above idle\n",
        theirs / ours);
    all_ok = all_ok && curl.ok && (peak - idle) < 64 * 1024 * 1024 && theirs / ours <= 2.0;
  }
  std::filesystem::remove(file);
  std::printf("%s\n", all_ok ? "goals met" : "goals NOT met");
  return 0;
}
