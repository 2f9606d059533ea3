#pragma once
// A loopback HTTP server that answers with scripted bytes and records every request exactly as
// it arrived, body included.
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

// What a scripted server saw of one request, bytes as received.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = headers.find(name);
    return found == headers.end() ? "<absent>" : found->second;
  }
};

// Reads one HTTP/1.1 request whose body has a Content-Length.
inline ReceivedRequest read_request(int connection) {
  std::istringstream head(RawTcpServer::read_request_head(connection));
  ReceivedRequest request;
  std::string line, version;
  std::getline(head, line);
  std::istringstream(line) >> request.method >> request.target >> version;
  while (std::getline(head, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (value.ends_with('\r')) value.pop_back();
    request.headers[name] = value;
  }
  if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
    request.body.resize(std::stoull(length->second));
    std::size_t got = 0;
    while (got < request.body.size()) {
      auto n = ::recv(connection, request.body.data() + got, request.body.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    request.body.resize(got);
  }
  return request;
}

// Answers every request with one scripted status and body (or a redirect for chosen targets) and
// records each request exactly as it arrived.
class ScriptedService {
 public:
  void answer_with(int status, std::string body) {
    std::lock_guard hold(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Answers requests for `target` with `status`, a Location header and `body`.
  void redirect(std::string target, int status, std::string location, std::string body = "") {
    std::lock_guard hold(mutex_);
    redirects_[std::move(target)] = {status, std::move(location), std::move(body)};
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  // The requests recorded once there is one, or none after ten seconds: a request is recorded when
  // its body has come whole or its connection has ended, which may be after the client's call.
  std::vector<ReceivedRequest> requests_once_one_has_come() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requests();
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  void serve(int connection) {
    ReceivedRequest request = read_request(connection);
    std::string answer;
    {
      std::lock_guard hold(mutex_);
      if (auto redirect = redirects_.find(request.target); redirect != redirects_.end()) {
        const Redirect& r = redirect->second;
        answer = "HTTP/1.1 " + std::to_string(r.status) + " Redirect\r\nLocation: " + r.location +
                 "\r\nContent-Length: " + std::to_string(r.body.size()) +
                 "\r\nConnection: close\r\n\r\n" + r.body;
      } else {
        answer = "HTTP/1.1 " + std::to_string(status_) +
                 " Scripted\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + std::to_string(body_.size()) +
                 "\r\nConnection: close\r\n\r\n" + body_;
      }
      requests_.push_back(std::move(request));
    }
    RawTcpServer::send_text(connection, answer);
  }

  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  struct Redirect {
    int status;
    std::string location, body;
  };
  std::map<std::string, Redirect> redirects_;
  std::vector<ReceivedRequest> requests_;
  RawTcpServer server_{[this](int connection) { serve(connection); }};
};
