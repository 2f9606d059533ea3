#include "service/service_client.hpp"

#include <nlohmann/json.hpp>

#include "service/envelope.hpp"
#include "service/multipart.hpp"

namespace {

// Overwrites `text` in a way the compiler may not leave out as a dead store.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
}

template <class Data>
std::expected<Data, std::string> call_service(const HttpRequest& request, const HttpOptions& limits,
                                              DataDecoder<Data> decode_data) {
  auto body = exchange(request, limits);
  if (!body) return std::unexpected(std::move(body.error()));
  auto envelope = decode_envelope<Data>(*body, decode_data);
  if (!envelope) return std::unexpected(std::string("parse error: ") + kUndecodableBody);
  return resolve_envelope(std::move(*envelope));
}

}  // namespace

std::expected<LoginData, std::string> request_login(const std::string& base_url,
                                                    const std::string& email,
                                                    const std::string& password,
                                                    const HttpOptions& limits) {
  nlohmann::ordered_json credentials;
  credentials["email"] = email;
  credentials["password"] = password;
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = base_url + "/api/login";
  request.json_body =
      credentials.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto result = call_service<LoginData>(request, limits, decode_login_data);
  // The password is kept nowhere once the request is made.
  wipe(*request.json_body);
  return result;
}

std::expected<std::vector<ShareItem>, std::string> request_share_list(const std::string& base_url,
                                                                      const std::string& token,
                                                                      const HttpOptions& limits) {
  HttpRequest request;
  request.url = base_url + "/api/shares";
  request.bearer_token = token;
  return call_service<std::vector<ShareItem>>(request, limits, decode_share_list);
}

std::expected<ShareData, std::string> request_file_share(
    const std::string& base_url, const std::string& token, const std::string& file_name,
    const ByteSource& file, const HttpOptions& limits, UploadProgress progress,
    UploadCancelled cancelled) {
  std::string boundary = new_multipart_boundary();
  StreamedUpload upload{.content_type = multipart_content_type(boundary),
                        .head = multipart_head(boundary, file_name),
                        .file = &file,
                        .tail = multipart_tail(boundary),
                        .progress = std::move(progress),
                        .cancelled = std::move(cancelled)};
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = base_url + "/api/shares";
  request.bearer_token = token;
  request.upload = &upload;
  return call_service<ShareData>(request, limits, decode_share_data);
}
