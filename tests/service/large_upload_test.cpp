// An upload much larger than the memory the program may grow by: the file is streamed from disk.
// This checks memory, not speed; the upload benchmark measures throughput.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/commands.hpp"
#include "dev_service_process.hpp"
#include "memory_usage.hpp"
#include "test_support.hpp"

namespace {

constexpr long long kMiB = 1024 * 1024;

TEST(LargeUpload, FileOfQuarterGibibyteUploadsWithoutMemoryGrowingWithIt) {
  ScratchFolder scratch;
  EnvironmentOverride env_vars;
  env_vars.set("ZORV_CONFIG", (scratch / "config.json").string());
  DevServiceProcess service((scratch / "service").string());
  AppState state;
  AppEnv env{service.base_url(), std::unexpected(std::string("no resources in these tests"))};
  ASSERT_TRUE(login(state, env, "demo@zorv.dev", "demo1234"));

  const long long size = 256 * kMiB;
  auto path = scratch / "large.bin";
  {
    int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::pwrite(file, "head", 4, 0), 4);  // mostly a hole, with bytes at both ends
    ASSERT_EQ(::pwrite(file, "tail", 4, size - 4), 4);
    ::close(file);
  }

  bool peak_reset = reset_peak_memory();
  long long before = peak_reset ? process_memory_bytes("VmRSS") : process_memory_bytes("VmHWM");
  auto share = create_file_share(state, env, path.string());
  long long peak = process_memory_bytes("VmHWM");
  ASSERT_TRUE(share) << share.error();

  RecordProperty("peak_growth_bytes", std::to_string(peak - before));
  EXPECT_LT(peak - before, 64 * kMiB) << "peak grew by " << (peak - before) / kMiB << " MiB";
  auto stored = scratch / "service/files" / share->code;
  EXPECT_EQ(std::filesystem::file_size(stored), static_cast<std::uintmax_t>(size));
  std::ifstream stored_bytes(stored, std::ios::binary);
  char head[4], tail[4];
  stored_bytes.read(head, 4);
  stored_bytes.seekg(size - 4);
  stored_bytes.read(tail, 4);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(tail, 4), "tail");
}

}  // namespace
