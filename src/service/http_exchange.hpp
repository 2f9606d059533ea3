#pragma once
// One HTTP request on a fresh libcurl handle, with the answer's whole body as the result. The
// status code is not looked at. Errors are the texts the user sees: "network error: ..." when the
// request could not be sent or no answer came, "parse error: ..." when the answer's body could
// not be read, "cannot read file: ..." when the uploaded file failed while it was being sent,
// "upload cancelled" when the user stopped the upload.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.hpp"

// Time limits, so that a dead network never keeps a user waiting forever; and, for tests only, the
// certificates to trust instead of the system's.
struct HttpOptions {
  std::chrono::milliseconds connect{30000};
  // The transfer is abandoned when no byte moved for this long...
  std::chrono::seconds stall{60};
  // ...except after a file upload was sent whole: the service may take a while to store a large
  // file, so its answer is awaited this long. A dead connection is found sooner by TCP keepalive.
  std::chrono::seconds answer_after_upload{600};
  // A PEM file of the only certificate authorities to trust; empty: the system's (always, in the
  // program).
  std::string trusted_certificates_file{};
};

// How much of an uploaded file has gone out: called about ten times a second at most, with `sent`
// growing and never above `total` (the file's size), and once more when the last byte has gone.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Whether the user has asked to stop an upload; asked from the uploading thread while it sends.
using UploadCancelled = std::function<bool()>;

// The error of an upload the user stopped before its last byte went out.
inline constexpr const char* kUploadCancelledText = "upload cancelled";

// A multipart upload: the head, the bytes of the file (or archive) unchanged, the tail.
struct StreamedUpload {
  std::string content_type;
  std::string head;
  const ByteSource* file = nullptr;  // the body of the form's one part
  std::string tail;
  UploadProgress progress;  // may be empty
  // May be empty. Once it answers true while a request's body is being sent (the first request's,
  // or a redirect's repeat of it), the connection is closed at once, the file no longer read, and
  // the exchange fails with kUploadCancelledText. Once the last byte is out it changes nothing
  // for that request.
  UploadCancelled cancelled;
};

// A download watched as it arrives: how much has come, whether the user has stopped it, and the
// size past which it is refused (more than the file announced). Its answer must be 200 OK.
struct DownloadWatch {
  std::uint64_t limit = 0;  // bytes; 0: no limit
  // Called about ten times a second at most, with `received` growing, and once at the end.
  std::function<void(std::uint64_t received)> progress;
  std::function<bool()> cancelled;  // may be empty
};

// The error of a download the user stopped.
inline constexpr const char* kDownloadCancelledText = "download cancelled";

struct HttpRequest {
  enum class Method { Get, Post } method = Method::Get;
  std::string url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> json_body;     // sent with content-type application/json
  const StreamedUpload* upload = nullptr;   // or this, streamed from disk
  const DownloadWatch* download = nullptr;  // a GET's answer watched as it arrives
};

std::expected<std::string, std::string> exchange(const HttpRequest& request,
                                                 const HttpOptions& limits = {});
