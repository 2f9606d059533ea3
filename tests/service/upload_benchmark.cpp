// Upload benchmark: uploads one large file to the development service through create_file_share
// and with `curl -F` in the same run, and reports each one's throughput and the program's peak
// resident memory above its idle figure. Goals: peak under 64 MiB above idle, throughput within
// 2x of curl.
//
// With --bundle-large-mib or --bundle-small-files it uploads a folder as one ZIP instead, through
// create_bundle_share (the archive made while it is sent), against `zip -0 -r - folder | curl -F`
// in the same run, the two taking turns to go first: a folder of N MiB in a few large files
// (--bundle-large-files of them), or of N small files of 4 to 64 KiB in subfolders of a hundred.
//
//   upload_benchmark [--size-mib N] [--rounds N] [--dir DIR]
//   upload_benchmark --bundle-large-mib N [--bundle-large-files N] [--rounds N] [--dir DIR]
//   upload_benchmark --bundle-small-files N [--rounds N] [--dir DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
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

// Runs `command` (found on PATH) with its output discarded: whether it exited 0, how long it took
// and its peak resident memory, the largest of it and of the processes it waited for.
CurlRun run_timed(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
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

// `curl -F file=@path` with the bearer token; the answer is discarded, the exit status checked.
CurlRun run_curl(const std::string& url, const std::string& token,
                 const std::filesystem::path& path) {
  return run_timed({"curl", "-sS", "--noproxy", "*", "--fail-with-body", "-H",
                    "authorization: Bearer " + token, "-F", "file=@" + path.string(), url});
}

// The same for a folder: `zip -0 -r -q - <name>` from the folder's parent, piped into curl's form,
// as someone would share a folder without the program. Stored, like the program's archive, so
// both send the same bytes. The part is read from /dev/stdin rather than `@-`: curl reads `@-`
// whole into memory before sending and refuses more than 1 GiB, while a named pipe it streams,
// chunked. The figures are the shell's, which waits for both.
CurlRun run_zip_curl(const std::string& url, const std::string& token,
                     const std::filesystem::path& folder) {
  const std::string script =
      "set -o pipefail; cd \"$1\" && zip -0 -r -q - \"$2\" | curl -sS --noproxy '*' "
      "--fail-with-body -H \"$3\" -F \"file=@/dev/stdin;filename=$2.zip\" \"$4\"";
  return run_timed({"bash", "-c", script, "bash", folder.parent_path().string(),
                    folder.filename().string(), "authorization: Bearer " + token, url});
}

// The bytes the service stored, read before they are removed: both sides should send one archive
// of about the same size, and a figure far off says a run went wrong.
long long stored_upload_bytes(const std::filesystem::path& service_dir) {
  long long total = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(service_dir / "files", ignored))
    if (entry.is_regular_file(ignored)) total += static_cast<long long>(entry.file_size(ignored));
  return total;
}

void remove_stored_uploads(const std::filesystem::path& service_dir) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(service_dir / "files", ignored))
    std::filesystem::remove(entry.path(), ignored);
}

// `count` files of `size` bytes each in `folder`; the contents are random so no layer below can
// make them cheaper than a user's files.
long long write_large_folder(const std::filesystem::path& folder, int count, long long size) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i)
    write_random_file(folder / ("part-" + std::to_string(i) + ".bin"), size);
  return count * size;
}

// `count` files of 4 to 64 KiB, a hundred to a subfolder, the sizes drawn from a fixed seed so
// every run makes the same folder. Returns the bytes written.
long long write_small_folder(const std::filesystem::path& folder, int count) {
  std::mt19937_64 generator(7);
  std::uniform_int_distribution<long long> size_of(4 * 1024, 64 * 1024);
  std::vector<char> bytes(64 * 1024);
  for (char& byte : bytes) byte = static_cast<char>(generator());
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    auto sub = folder / ("dir-" + std::to_string(i / 100));
    if (i % 100 == 0) std::filesystem::create_directories(sub);
    long long size = size_of(generator);
    // A different slice of the random block for each file, so no two files are alike.
    std::size_t from = static_cast<std::size_t>(generator() % (bytes.size() - 4 * 1024 + 1));
    std::ofstream out(sub / ("file-" + std::to_string(i) + ".dat"), std::ios::binary);
    for (long long written = 0; written < size;) {
      auto length =
          std::min<long long>(size - written, static_cast<long long>(bytes.size() - from));
      out.write(bytes.data() + from, length);
      written += length;
      from = 0;
    }
    total += size;
  }
  return total;
}

struct Session {
  AppState state;
  AppEnv env;
  std::string token;
};

// Each round: the program's path (ZipBundle::make, then the upload, as the page's 开始分享 does)
// and the pipeline, alternating which goes first, the stored upload removed after each. Whether the
// goal was met in every round, or nothing when either side failed to upload.
std::optional<bool> run_bundle_rounds(Session& session, const std::filesystem::path& service_dir,
                                      const std::filesystem::path& folder, const std::string& what,
                                      long long data_bytes, int rounds) {
  std::printf("bundle of %s, %.1f MiB of data, to %s\n", what.c_str(), data_bytes / kMiB,
              session.env.service_base_url.c_str());
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    double seconds = 0;
    long long idle = 0, peak = 0, ours_bytes = 0, theirs_bytes = 0;
    auto ours = [&] {
      if (!reset_peak_memory()) std::cerr << "warning: cannot reset the peak memory figure\n";
      idle = process_memory_bytes("VmRSS");
      auto start = std::chrono::steady_clock::now();
      auto share = create_bundle_share(session.state, session.env, {folder.string()});
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      peak = process_memory_bytes("VmHWM");
      ours_bytes = stored_upload_bytes(service_dir);
      remove_stored_uploads(service_dir);
      if (!share) std::cerr << "create_bundle_share failed: " << share.error() << "\n";
      return static_cast<bool>(share);
    };
    CurlRun pipeline;
    auto theirs = [&] {
      pipeline = run_zip_curl(session.env.service_base_url + "/api/shares", session.token, folder);
      theirs_bytes = stored_upload_bytes(service_dir);
      remove_stored_uploads(service_dir);
      if (!pipeline.ok) std::cerr << "zip | curl failed\n";
      return pipeline.ok;
    };
    bool ok = round % 2 == 1 ? ours() && theirs() : theirs() && ours();
    if (!ok) return std::nullopt;

    double ratio = seconds / pipeline.seconds;
    std::printf("round %d\n", round);
    std::printf(
        "  create_bundle_share: %.2f s, %.1f MiB/s; %.1f MiB stored; peak resident %.1f MiB above "
        "idle (idle %.1f MiB)\n",
        seconds, data_bytes / kMiB / seconds, ours_bytes / kMiB, (peak - idle) / kMiB, idle / kMiB);
    std::printf(
        "  zip | curl -F:       %.2f s, %.1f MiB/s; %.1f MiB stored; the pipeline's largest peak "
        "resident %.1f MiB\n",
        pipeline.seconds, data_bytes / kMiB / pipeline.seconds, theirs_bytes / kMiB,
        pipeline.max_rss_kib / 1024.0);
    std::printf("  time ratio ours/pipeline: %.2f (goal <= 1.20)\n", ratio);
    all_ok = all_ok && ratio <= 1.2;
  }
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  long long size_mib = 1024;
  int rounds = 1;
  long long bundle_large_mib = 0;
  int bundle_large_files = 4;
  int bundle_small_files = 0;
  std::optional<std::filesystem::path> dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--size-mib")
      size_mib = std::stoll(argv[i + 1]);
    else if (option == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (option == "--dir")
      dir = argv[i + 1];
    else if (option == "--bundle-large-mib")
      bundle_large_mib = std::stoll(argv[i + 1]);
    else if (option == "--bundle-large-files")
      bundle_large_files = std::stoi(argv[i + 1]);
    else if (option == "--bundle-small-files")
      bundle_small_files = std::stoi(argv[i + 1]);
  }
  const bool bundles = bundle_large_mib > 0 || bundle_small_files > 0;

  ScratchFolder scratch;
  std::filesystem::path work = dir ? *dir : scratch.path();
  std::filesystem::create_directories(work);
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (work / "bench-config.json").string());
  auto file = work / "upload-benchmark.bin";
  const long long size = size_mib * 1024 * 1024;
  if (!bundles) write_random_file(file, size);

  DevServiceProcess service((work / "service").string());
  Session session{
      AppState{}, AppEnv{service.base_url(), std::unexpected(std::string("not needed"))}, {}};
  AppState& state = session.state;
  const AppEnv& env = session.env;
  if (auto logged_in = login(state, env, "demo@zorv.dev", "demo1234"); !logged_in) {
    std::cerr << "login failed: " << logged_in.error() << "\n";
    return 1;
  }
  std::string token = *(*state.auth.lock())->token;
  session.token = token;

  if (bundles) {
    bool all_ok = true;
    if (bundle_large_mib > 0) {
      auto folder = work / "bundle-large";
      long long each = bundle_large_mib * 1024 * 1024 / bundle_large_files;
      long long data = write_large_folder(folder, bundle_large_files, each);
      std::string what = std::to_string(bundle_large_files) + " files of " +
                         std::to_string(each / 1024 / 1024) + " MiB";
      auto met = run_bundle_rounds(session, work / "service", folder, what, data, rounds);
      std::filesystem::remove_all(folder);
      if (!met) return 1;
      all_ok = all_ok && *met;
    }
    if (bundle_small_files > 0) {
      auto folder = work / "bundle-small";
      long long data = write_small_folder(folder, bundle_small_files);
      std::string what = std::to_string(bundle_small_files) + " small files";
      auto met = run_bundle_rounds(session, work / "service", folder, what, data, rounds);
      std::filesystem::remove_all(folder);
      if (!met) return 1;
      all_ok = all_ok && *met;
    }
    std::printf("%s\n", all_ok ? "goals met" : "goals NOT met");
    return 0;
  }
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
