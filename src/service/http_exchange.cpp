#include "service/http_exchange.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/system_http.hpp"

namespace {

void initialize_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share during one transfer.
struct Transfer {
  const StreamedUpload* upload = nullptr;
  curl_off_t upload_position = 0;  // within head + file + tail
  std::optional<std::string> file_error;

  std::string body;
  // Whether the head of the answer that ends the exchange (not an interim or followed redirect
  // answer) has been received; failures after it are failures to read the body.
  bool final_head_received = false;
  long status = 0;
  bool has_location = false;

  // Progress, for the time limits.
  std::chrono::steady_clock::duration stall_limit{};
  std::chrono::steady_clock::duration answer_after_upload_limit{};
  curl_off_t bytes_moved = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Ends a transfer on which nothing moved for the stall limit, or, once a file upload is out whole,
// for the longer limit of the service's work on it.
int watch_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) {
  (void)download_total;
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (downloaded + uploaded != transfer.bytes_moved) {
    transfer.bytes_moved = downloaded + uploaded;
    transfer.last_progress = now;
    return 0;
  }
  bool awaiting_upload_answer =
      transfer.upload && upload_total > 0 && uploaded == upload_total && downloaded == 0;
  auto limit = awaiting_upload_answer ? transfer.answer_after_upload_limit : transfer.stall_limit;
  if (now - transfer.last_progress < limit) return 0;
  transfer.stalled = true;
  return 1;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_case_prefix) {
  if (text.size() < lower_case_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_case_prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_case_prefix[i]) return false;
  return true;
}

std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim answer or a followed redirect): start afresh.
    transfer.final_head_received = false;
    transfer.has_location = false;
    transfer.body.clear();
    auto space = line.find(' ');
    transfer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    bool interim = transfer.status >= 100 && transfer.status < 200;
    bool redirect = is_followed_redirect(transfer.status) && transfer.has_location;
    transfer.final_head_received = !interim && !redirect;
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer.has_location = true;
  }
  return size * count;
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Feeds the upload's head, the file read from disk piece by piece, then the tail.
std::size_t send_upload(char* into, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const StreamedUpload& upload = *transfer.upload;
  std::size_t capacity = size * count;
  auto head_size = static_cast<curl_off_t>(upload.head.size());
  auto file_size = static_cast<curl_off_t>(upload.file->size());
  curl_off_t position = transfer.upload_position;

  std::size_t produced = 0;
  if (position < head_size) {
    produced = std::min<std::size_t>(capacity, static_cast<std::size_t>(head_size - position));
    std::memcpy(into, upload.head.data() + position, produced);
  } else if (position < head_size + file_size) {
    std::size_t wanted = std::min<std::size_t>(capacity, static_cast<std::size_t>(head_size + file_size - position));
    auto read = upload.file->read_at(static_cast<std::uint64_t>(position - head_size), into, wanted);
    if (!read) {
      transfer.file_error = read.error();
      return CURL_READFUNC_ABORT;
    }
    if (*read == 0) {
      transfer.file_error = "the file became shorter while it was being uploaded";
      return CURL_READFUNC_ABORT;
    }
    produced = *read;
  } else {
    curl_off_t tail_position = position - head_size - file_size;
    auto tail_size = static_cast<curl_off_t>(upload.tail.size());
    if (tail_position < tail_size) {
      produced = std::min<std::size_t>(capacity, static_cast<std::size_t>(tail_size - tail_position));
      std::memcpy(into, upload.tail.data() + tail_position, produced);
    }
  }
  transfer.upload_position += static_cast<curl_off_t>(produced);
  return produced;
}

// A redirect (307, 308) sends the body again from the start.
int rewind_upload(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<Transfer*>(user)->upload_position = offset;
  return CURL_SEEKFUNC_OK;
}

bool fits_in_header(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string effective_url(CURL* handle, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) return url;
  return fallback;
}

}  // namespace

std::expected<std::string, std::string> exchange(const HttpRequest& request, const HttpTimeLimits& limits) {
  auto network_error = [](std::string text) { return std::unexpected("network error: " + std::move(text)); };
  if (request.bearer_token && !fits_in_header(*request.bearer_token))
    return network_error("the access token contains a line break or NUL character, which cannot be sent in a header");

  initialize_curl_once();
  std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
  if (!handle) return network_error("could not create an HTTP client");
  CURL* curl = handle.get();

  Transfer transfer;
  char error_detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  transfer.stall_limit = limits.stall;
  transfer.answer_after_upload_limit = limits.answer_after_upload;
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 10L);
  // A proxy's answer to CONNECT is not the service's answer: failures after it are sending
  // failures, not body-read failures.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receive_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // What the system adds (on Windows: the Internet Settings proxy, the certificate check).
  if (auto proxy = system_proxy_for_url(request.url)) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  add_system_certificate_check(curl);

  curl_slist* raw_headers = nullptr;
  // libcurl would add "Expect: 100-continue" to large bodies; the service expects plain requests.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  if (request.bearer_token)
    raw_headers = curl_slist_append(raw_headers, ("authorization: Bearer " + *request.bearer_token).c_str());

  if (request.method == HttpRequest::Method::Get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.upload) {
    transfer.upload = request.upload;
    raw_headers = curl_slist_append(raw_headers, ("content-type: " + request.upload->content_type).c_str());
    auto total = static_cast<curl_off_t>(request.upload->head.size() + request.upload->file->size() +
                                         request.upload->tail.size());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, send_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind_upload);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  } else {
    static const std::string no_body;
    const std::string& body = request.json_body ? *request.json_body : no_body;  // outlives the transfer
    raw_headers = curl_slist_append(raw_headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode outcome = curl_easy_perform(curl);
  if (outcome == CURLE_OK) return std::move(transfer.body);

  if (transfer.file_error) return std::unexpected("cannot read file: " + *transfer.file_error);
  std::string url = effective_url(curl, request.url);
  std::string detail = error_detail[0] != '\0' ? error_detail : curl_easy_strerror(outcome);
  switch (outcome) {
    case CURLE_TOO_MANY_REDIRECTS:
      return network_error("error following redirect for url (" + url + ")");
    case CURLE_OPERATION_TIMEDOUT:
      return network_error("request timed out for url (" + url + "): " + detail);
    case CURLE_ABORTED_BY_CALLBACK:
      if (transfer.stalled) {
        return network_error("request timed out for url (" + url + "): the connection stalled");
      }
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: {
      long redirects = 0;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0 || is_followed_redirect(transfer.status))
        return network_error("error following redirect for url (" + url + ")");
      return network_error("invalid request url (" + url + "): " + detail);
    }
    default:
      break;
  }
  if (transfer.final_head_received) return std::unexpected("parse error: error reading response body: " + detail);
  return network_error("error sending request for url (" + url + ")");
}
