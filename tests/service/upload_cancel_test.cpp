// Stopping an upload while it is sent, against loopback servers that record what arrived: the
// service must never receive a whole form, and a stop after the last byte must change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scripted_service.hpp"
#include "service/service_client.hpp"
#include "test_support.hpp"

namespace {

const std::string kShareAnswer =
    R"({"success":true,"data":{"share":{"code":"c1","url":"u1","kind":"file"}}})";

class UploadCancel : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  std::optional<InputFile> file;
  std::uint64_t file_size = 32 << 20;
  void SetUp() override {
    write_file_bytes(scratch / "big.bin", std::string(file_size, 'x'));
    auto opened = InputFile::open(scratch / "big.bin");
    ASSERT_TRUE(opened) << opened.error();
    file.emplace(std::move(*opened));
  }
};

TEST_F(UploadCancel, StopsTheUploadBeforeTheFormIsWholeAndFailsWithUploadCancelled) {
  struct Case {
    const char* name;
    bool cancelled_at_start;  // else: once some of the file has gone out
  };
  for (const Case& c : {Case{"cancelled before the first byte", true},
                        Case{"cancelled while the file is sent", false}}) {
    ScriptedService service;
    service.answer_with(200, kShareAnswer);
    std::atomic<bool> cancelled = c.cancelled_at_start;
    std::uint64_t last_report = 0;
    std::uint64_t reports_after_cancel = 0;
    auto created = request_file_share(
        service.base_url(), "tok", "big.bin", *file, {},
        [&](std::uint64_t sent, std::uint64_t) {
          if (cancelled) ++reports_after_cancel;
          last_report = sent;
          if (sent > 0) cancelled = true;
        },
        [&] { return cancelled.load(); });
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), "upload cancelled") << c.name;
    EXPECT_LT(last_report, file_size) << c.name;
    EXPECT_LE(reports_after_cancel, 1u) << c.name << ": the file went on being sent";
    if (c.cancelled_at_start) {
      // Nothing at all reached the service, or at most a head without the form.
      auto requests = service.requests();
      if (!requests.empty()) {
        EXPECT_FALSE(requests[0].body.ends_with("--\r\n")) << c.name;
      }
      continue;
    }
    auto requests = service.requests_once_one_has_come();
    ASSERT_FALSE(requests.empty()) << c.name;
    const ReceivedRequest& request = requests[0];
    ASSERT_NE(request.header("Content-Length"), "<absent>") << c.name;
    EXPECT_LT(request.body.size(), std::stoull(request.header("Content-Length"))) << c.name;
    EXPECT_FALSE(request.body.ends_with("--\r\n")) << c.name;
  }
}

// A service that takes the head and then no byte more: the sockets' buffers fill and the upload
// waits on the peer. A cancel then still closes the connection, long before any time limit.
TEST_F(UploadCancel, StopsAnUploadTheServiceHasStoppedReading) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::atomic<bool> connection_closed = false;
  RawTcpServer server([&](int connection) {
    RawTcpServer::read_request_head(connection);
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return done; });
    // What the client sent before it stopped is still buffered; then the end of the stream.
    char buffer[65536];
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    connection_closed = true;
  });
  std::atomic<bool> some_sent = false, cancelled = false;
  std::thread canceller([&] {
    while (!some_sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the upload now waits
    cancelled = true;
  });
  HttpOptions limits;
  limits.stall = std::chrono::seconds(600);
  auto created = request_file_share(
      server.base_url(), "tok", "big.bin", *file, limits,
      [&](std::uint64_t sent, std::uint64_t) { some_sent = sent > 0 || some_sent; },
      [&] { return cancelled.load(); });
  canceller.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "upload cancelled");
}

// The service has the whole form when the cancel comes: the share it creates is the result.
TEST_F(UploadCancel, ChangesNothingOnceTheLastByteHasGoneOut) {
  std::atomic<bool> cancelled = false;
  std::string received_body;
  std::uint64_t content_length = 0;
  RawTcpServer server([&](int connection) {
    ReceivedRequest request = read_request(connection);
    received_body = request.body;
    content_length = std::stoull(request.header("Content-Length"));
    cancelled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawTcpServer::send_text(connection,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                                std::to_string(kShareAnswer.size()) +
                                "\r\nConnection: close\r\n\r\n" + kShareAnswer);
  });
  auto created = request_file_share(server.base_url(), "tok", "big.bin", *file, {}, {},
                                    [&] { return cancelled.load(); });
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->share.code, "c1");
  EXPECT_EQ(received_body.size(), content_length);
  EXPECT_TRUE(received_body.ends_with("--\r\n"));
}

}  // namespace
