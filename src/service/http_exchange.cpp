#include "service/http_exchange.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/system_http.hpp"
#include "service/proxy.hpp"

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
  bool cancelled = false;  // the user stopped the upload
  const DownloadWatch* download = nullptr;
  bool download_cancelled = false;
  bool over_limit = false;  // the answer grew past the download's limit
  std::optional<std::uint64_t> reported_received;

  std::string body;
  // Whether the whole head of the answer (not an interim one) has been received; failures after it
  // are failures to read the body, and an answer that ends before it is no answer.
  bool final_head_received = false;
  long status = 0;
  bool has_location = false;
  bool through_proxy = false;  // a proxy is set for the request

  // Progress, for the time limits.
  std::chrono::steady_clock::duration stall_limit{};
  std::chrono::steady_clock::duration answer_after_upload_limit{};
  curl_off_t bytes_moved = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;

  // What the upload's progress reports last said, over every request of the exchange.
  std::optional<std::uint64_t> reported_sent;
  std::chrono::steady_clock::time_point reported_at{};
};

constexpr std::chrono::milliseconds kProgressInterval{100};

// Reports the file bytes that have gone out: never more often than the interval, never less
// than before (a repeated request starts from 0 again), and always once the last byte is out.
void report_upload_progress(Transfer& transfer, curl_off_t uploaded) {
  const StreamedUpload& upload = *transfer.upload;
  if (!upload.progress) return;
  std::uint64_t total = upload.file->size();
  auto past_head = uploaded - static_cast<curl_off_t>(upload.head.size());
  std::uint64_t sent =
      past_head <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(past_head), total);
  bool complete = sent == total && uploaded > static_cast<curl_off_t>(upload.head.size());
  if (transfer.reported_sent && sent <= *transfer.reported_sent) return;
  if (!complete &&
      (sent == 0 || std::chrono::steady_clock::now() - transfer.reported_at < kProgressInterval))
    return;
  transfer.reported_sent = sent;
  transfer.reported_at = std::chrono::steady_clock::now();
  upload.progress(sent, total);
}

// Whether the user has stopped the upload of this transfer while it was still being sent.
bool upload_cancelled(Transfer& transfer) {
  if (!transfer.upload || !transfer.upload->cancelled || !transfer.upload->cancelled())
    return false;
  transfer.cancelled = true;
  return true;
}

// Reports a download's progress no more often than the interval; whether the user stopped it.
bool watch_download(Transfer& transfer) {
  const DownloadWatch& download = *transfer.download;
  if (download.cancelled && download.cancelled()) {
    transfer.download_cancelled = true;
    return true;
  }
  std::uint64_t received = transfer.body.size();
  if (download.progress && transfer.final_head_received &&
      (!transfer.reported_received ||
       (received > *transfer.reported_received &&
        std::chrono::steady_clock::now() - transfer.reported_at >= kProgressInterval))) {
    transfer.reported_received = received;
    transfer.reported_at = std::chrono::steady_clock::now();
    download.progress(received);
  }
  return false;
}

// Ends a transfer on which nothing moved for the stall limit, or, once a file upload is out whole,
// for the longer limit of the service's work on it.
int watch_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) {
  (void)download_total;
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.upload) report_upload_progress(transfer, uploaded);
  if (transfer.download && watch_download(transfer)) return 1;
  // Once the last byte is out the request is whole: stopping then would only lose the answer.
  bool upload_sent = upload_total > 0 && uploaded == upload_total;
  if (!upload_sent && upload_cancelled(transfer)) return 1;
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
    // A new answer begins (after an interim one): start afresh.
    transfer.final_head_received = false;
    transfer.has_location = false;
    transfer.body.clear();
    auto space = line.find(' ');
    transfer.status = space == std::string_view::npos
                          ? 0
                          : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    transfer.final_head_received = !(transfer.status >= 100 && transfer.status < 200);
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer.has_location = true;
  }
  return size * count;
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.download && transfer.download->limit &&
      transfer.body.size() + size * count > transfer.download->limit) {
    transfer.over_limit = true;
    return 0;  // ends the transfer
  }
  transfer.body.append(data, size * count);
  return size * count;
}

// Feeds the upload's head, the file read from disk piece by piece, then the tail.
std::size_t send_upload(char* into, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const StreamedUpload& upload = *transfer.upload;
  std::size_t capacity = size * count;
  if (upload_cancelled(transfer)) return CURL_READFUNC_ABORT;
  auto head_size = static_cast<curl_off_t>(upload.head.size());
  auto file_size = static_cast<curl_off_t>(upload.file->size());
  curl_off_t position = transfer.upload_position;

  std::size_t produced = 0;
  if (position < head_size) {
    produced = std::min<std::size_t>(capacity, static_cast<std::size_t>(head_size - position));
    std::memcpy(into, upload.head.data() + position, produced);
  } else if (position < head_size + file_size) {
    std::size_t wanted =
        std::min<std::size_t>(capacity, static_cast<std::size_t>(head_size + file_size - position));
    auto read =
        upload.file->read_at(static_cast<std::uint64_t>(position - head_size), into, wanted);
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
    if (tail_position == 0) {
      // The part must hold exactly what the file yields: one that grew since it was opened would
      // be stored cut short.
      char more;
      auto read = upload.file->read_at(static_cast<std::uint64_t>(file_size), &more, 1);
      if (!read || *read != 0) {
        transfer.file_error = read ? "the file grew while it was being uploaded" : read.error();
        return CURL_READFUNC_ABORT;
      }
      // Nor may it have changed in place: the bytes sent would then belong to no one state of
      // the file. The form stays incomplete, so the service stores nothing.
      if (auto unchanged = upload.file->check_unchanged(); !unchanged) {
        transfer.file_error = unchanged.error();
        return CURL_READFUNC_ABORT;
      }
    }
    auto tail_size = static_cast<curl_off_t>(upload.tail.size());
    if (tail_position < tail_size) {
      produced =
          std::min<std::size_t>(capacity, static_cast<std::size_t>(tail_size - tail_position));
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
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    return url;
  return fallback;
}

// Scheme, host and port of a URL: a redirect elsewhere does not carry the access token.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value = text;
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0),
       port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

bool is_http_scheme(const std::optional<Origin>& origin) {
  return origin && (origin->scheme == "http" || origin->scheme == "https");
}

// One request of the exchange: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  HttpRequest::Method method;
  bool with_token;
};

// Sets what differs between hops; the returned list must outlive the transfer.
std::unique_ptr<curl_slist, HeaderListDeleter> prepare_hop(CURL* curl, const Hop& hop,
                                                           const HttpRequest& request,
                                                           Transfer& transfer) {
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  // The proxy for this address (the environment's, else the desktop's) and the sign-in to it.
  transfer.through_proxy = use_proxy_for_url(curl, hop.url);
  transfer.body.clear();
  transfer.final_head_received = false;
  transfer.status = 0;
  transfer.has_location = false;
  transfer.upload = nullptr;
  transfer.upload_position = 0;
  transfer.bytes_moved = 0;
  transfer.last_progress = std::chrono::steady_clock::now();

  curl_slist* headers = nullptr;
  // libcurl would add "Expect: 100-continue" to large bodies; the service expects plain requests.
  headers = curl_slist_append(headers, "Expect:");
  if (hop.with_token)
    headers =
        curl_slist_append(headers, ("authorization: Bearer " + *request.bearer_token).c_str());

  if (hop.method == HttpRequest::Method::Get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.upload) {
    transfer.upload = request.upload;
    headers = curl_slist_append(headers, ("content-type: " + request.upload->content_type).c_str());
    auto total = static_cast<curl_off_t>(
        request.upload->head.size() + request.upload->file->size() + request.upload->tail.size());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, send_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind_upload);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  } else {
    static const std::string no_body;
    const std::string& body =
        request.json_body ? *request.json_body : no_body;  // outlives the transfer
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  return std::unique_ptr<curl_slist, HeaderListDeleter>(headers);
}

constexpr int kMaxRedirects = 10;

struct MultiHandleDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

// Runs the transfer set up on `curl`. libcurl's own loop looks at the transfer (and so at a
// cancelled upload) only once a second while the peer takes no bytes; this one looks at least
// every `look_interval`.
CURLcode perform(CURLM* multi, CURL* curl, std::chrono::milliseconds look_interval) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode outcome = CURLE_FAILED_INIT;
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
          outcome = message->data.result;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(look_interval.count()), nullptr) !=
        CURLM_OK)
      break;
  }
  curl_multi_remove_handle(multi, curl);
  return outcome;
}

}  // namespace

std::expected<std::string, std::string> exchange(const HttpRequest& request,
                                                 const HttpOptions& limits) {
  auto network_error = [](std::string text) {
    return std::unexpected("network error: " + std::move(text));
  };
  if (request.bearer_token && !fits_in_header(*request.bearer_token))
    return network_error(
        "the access token contains a line break or NUL character, which cannot be sent in a "
        "header");

  initialize_curl_once();
  std::optional<Origin> first_origin = origin_of(request.url);
  if (!is_http_scheme(first_origin))
    return network_error("invalid request url (" + request.url + ")");
  std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
  if (!handle) return network_error("could not create an HTTP client");
  CURL* curl = handle.get();
  std::unique_ptr<CURLM, MultiHandleDeleter> multi(curl_multi_init());
  if (!multi) return network_error("could not create an HTTP client");
  // A cancelled upload stops within this time even while the peer takes no bytes.
  bool cancellable = (request.upload && request.upload->cancelled) ||
                     (request.download && request.download->cancelled);
  auto look_interval = std::chrono::milliseconds(cancellable ? 50 : 1000);

  Transfer transfer;
  transfer.download = request.download;
  char error_detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by libcurl, which would also follow 300, 304 and 305
  // answers that carry a Location, re-sending the request (a password included) elsewhere.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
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

  // What the system adds to the checks of the certificate (on Windows: its own store).
  add_system_certificate_check(curl);
  if (!limits.trusted_certificates_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, limits.trusted_certificates_file.c_str());

  Hop hop{request.url, request.method, request.bearer_token.has_value()};
  for (int redirects = 0;; ++redirects) {
    auto headers = prepare_hop(curl, hop, request, transfer);
    error_detail[0] = '\0';
    CURLcode outcome = perform(multi.get(), curl, look_interval);
    std::string url = effective_url(curl, hop.url);
    if (outcome != CURLE_OK) {
      if (transfer.cancelled) return std::unexpected(kUploadCancelledText);
      if (transfer.download_cancelled) return std::unexpected(kDownloadCancelledText);
      if (transfer.over_limit)
        return network_error("the download from url (" + url + ") is larger than announced");
      if (transfer.file_error) return std::unexpected("cannot read file: " + *transfer.file_error);
      std::string detail = error_detail[0] != '\0' ? error_detail : curl_easy_strerror(outcome);
      if (outcome == CURLE_OPERATION_TIMEDOUT)
        return network_error("request timed out for url (" + url + "): " + detail);
      if (outcome == CURLE_ABORTED_BY_CALLBACK && transfer.stalled)
        return network_error("request timed out for url (" + url + "): the connection stalled");
      if (transfer.final_head_received)
        return std::unexpected("parse error: error reading response body: " + detail);
      // The proxy wants a sign-in it did not get for the tunnel: libcurl's description names its
      // 407, so the user knows it is the proxy that refused.
      long proxy_answer = 0;
      curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_answer);
      if (proxy_answer == 407)
        return network_error("error sending request for url (" + url + "): " + detail);
      // Whatever else went wrong before a whole head arrived (refused, reset, closed, an answer
      // that is not HTTP) is a failure to send the request.
      return network_error("error sending request for url (" + url + ")");
    }
    // A connection that closed before the head was complete brought no answer.
    if (!transfer.final_head_received)
      return network_error("error sending request for url (" + url + ")");
    // A plain http request's proxy answers in the service's place: its 407 is no answer of the
    // service.
    if (transfer.through_proxy && transfer.status == 407)
      return network_error("error sending request for url (" + url +
                           "): proxy refused the request, response 407");

    if (!is_followed_redirect(transfer.status) || !transfer.has_location) {
      if (request.download && transfer.status != 200)
        return network_error("the download from url (" + url + ") answered " +
                             std::to_string(transfer.status));
      if (request.download && request.download->progress)
        request.download->progress(transfer.body.size());
      return std::move(transfer.body);
    }

    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    std::string next = location ? location : "";
    std::optional<Origin> next_origin = origin_of(next);
    if (redirects == kMaxRedirects || !is_http_scheme(next_origin))
      return network_error("error following redirect for url (" + url + ")");
    // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308 repeat the request.
    bool keeps_method = transfer.status == 307 || transfer.status == 308;
    // Repeating the request from https to plain http would send its body (a password, a file)
    // in clear text.
    std::optional<Origin> current_origin = origin_of(url);
    if (keeps_method && current_origin && current_origin->scheme == "https" &&
        next_origin->scheme == "http")
      return network_error("error following redirect for url (" + url + ")");
    hop = Hop{next, keeps_method ? hop.method : HttpRequest::Method::Get,
              hop.with_token && next_origin == first_origin};
  }
}
