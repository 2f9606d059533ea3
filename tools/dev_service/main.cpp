// zorv-dev-service: a loopback stand-in for the Zorv service, for development builds and tests.
// It speaks the service's HTTP API (POST /api/login, GET and POST /api/shares) with envelope
// answers, keeps tokens and shares in a data folder, stores uploads there as they stream in, and
// serves each upload at /s/<code>.
//
//   zorv-dev-service [--port N] [--data-dir DIR] [--updates DIR]
//
// --updates serves the files of a folder at /updates/<name>: an update feed, its signature and the
// installers it names, as scripts/sign-update-feed.sh writes them.
//
// --port 0 picks a free port. The first line on standard output is
// "listening on http://127.0.0.1:PORT". Demo accounts: demo@zorv.dev / demo1234 and
// alice@zorv.dev / alice1234.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The pointers refer to string literals that live as long as the program, so the table of accounts
// can be `constexpr` and needs no cleanup.
struct Account {
  const char* email;
  const char* password;
};
constexpr Account kAccounts[] = {{"demo@zorv.dev", "demo1234"}, {"alice@zorv.dev", "alice1234"}};

// One finished upload. `code` is both the last part of its URL and the name of its file under
// files/; `owner` is the account's email, which `shares_of` compares exactly; `size` counts the
// bytes received and becomes the length of the download.
struct Share {
  std::string code;
  std::string kind;
  std::string owner;
  std::string file_name;
  std::uint64_t size = 0;
};

std::string random_text(std::size_t length, std::string_view alphabet) {
  // One generator serves every caller, and requests are handled on several threads, so it has its
  // own lock. `Store` calls in here with its own mutex held; that order cannot deadlock as long as
  // this function never calls back into the store.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard hold(mutex);
  // Both bounds are inclusive, hence the minus one. An empty alphabet would wrap around to a huge
  // upper bound, so callers must pass at least one character.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(generator)];
  return text;
}

// Writes beside the target and then renames over it, so a process killed halfway through writing
// leaves the previous file in place. The temporary name is fixed, so two writers of one path must
// not overlap; the store calls this with its mutex held.
void write_json_file(const fs::path& path, const ordered_json& value) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << value.dump(2);
  }
  fs::rename(temporary, path);
}

std::optional<json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The `false` turns parse exceptions off: malformed text yields a discarded value, which is
  // reported just like a missing file, and the store then starts without those entries.
  json value = json::parse(in, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Tokens and shares, kept in the data folder: tokens.json, shares.json (in creation order) and
// the uploaded files under files/.
class Store {
 public:
  // Loads what an earlier run saved. Creating files/ also creates the data folder itself. A token
  // whose value is not a string is skipped, and a share lacking a key gets the default given here,
  // but a value of the wrong type throws, which `main` reports as an unusable data folder.
  explicit Store(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_ / "files");
    if (auto tokens = read_json_file(folder_ / "tokens.json"); tokens && tokens->is_object())
      for (auto& [token, email] : tokens->items())
        if (email.is_string()) tokens_[token] = email.get<std::string>();
    if (auto shares = read_json_file(folder_ / "shares.json"); shares && shares->is_array())
      for (const auto& s : *shares)
        shares_.push_back(Share{s.value("code", ""), s.value("kind", "file"), s.value("owner", ""),
                                s.value("file_name", ""), s.value("size", std::uint64_t{0})});
  }

  // Adds a token without touching the account's earlier ones, so several logins stay valid side by
  // side. The whole table is rewritten before the token is returned, still under the lock, so
  // saves happen in the same order as the changes.
  std::string new_token(const std::string& email) {
    std::lock_guard hold(mutex_);
    std::string token = random_text(40, "0123456789abcdef");
    tokens_[token] = email;
    ordered_json all = ordered_json::object();
    for (const auto& [t, e] : tokens_) all[t] = e;
    write_json_file(folder_ / "tokens.json", all);
    return token;
  }

  std::optional<std::string> account_of(const std::string& token) {
    std::lock_guard hold(mutex_);
    auto found = tokens_.find(token);
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
  }

  // Returns copies, so the caller can build its answer without the lock while other requests add
  // shares.
  std::vector<Share> shares_of(const std::string& email) {
    std::lock_guard hold(mutex_);
    std::vector<Share> owned;
    for (const auto& share : shares_)
      if (share.owner == email) owned.push_back(share);
    return owned;
  }

  std::optional<Share> share(const std::string& code) {
    std::lock_guard hold(mutex_);
    for (const auto& s : shares_)
      if (s.code == code) return s;
    return std::nullopt;
  }

  // A code no share has yet, reserved until `add` or `release`.
  std::string reserve_code() {
    std::lock_guard hold(mutex_);
    for (;;) {
      // 32 characters, leaving out l, o, 0 and 1, give 32^6, about a billion codes. Any change
      // must stay within a-z and 0-9, because the download route matches nothing else.
      std::string code = random_text(6, "abcdefghijkmnpqrstuvwxyz23456789");
      // Reserved codes count as taken too: an upload still streaming is not in `shares_` yet, and
      // a second upload given the same code would write to the same file.
      bool taken = reserved_.count(code) > 0;
      for (const auto& s : shares_) taken = taken || s.code == code;
      if (!taken) {
        reserved_.insert(code);
        return code;
      }
    }
  }
  void release(const std::string& code) {
    std::lock_guard hold(mutex_);
    reserved_.erase(code);
  }

  // Turns a reservation into a share under a single lock, so the code never looks free in between.
  void add(Share share) {
    std::lock_guard hold(mutex_);
    // Must come before the move below, which may leave `share.code` empty.
    reserved_.erase(share.code);
    shares_.push_back(std::move(share));
    ordered_json all = ordered_json::array();
    for (const auto& s : shares_)
      all.push_back({{"code", s.code},
                     {"kind", s.kind},
                     {"owner", s.owner},
                     {"file_name", s.file_name},
                     {"size", s.size}});
    write_json_file(folder_ / "shares.json", all);
  }

  // Takes no lock, since `folder_` does not change after construction. The file need not exist
  // yet.
  fs::path file_path(const std::string& code) const { return folder_ / "files" / code; }

 private:
  fs::path folder_;
  // Guards the three containers below and the writing of both JSON files. It is not recursive, so
  // a method holding it must not call another one that locks.
  std::mutex mutex_;
  // Token to account email.
  std::map<std::string, std::string> tokens_;
  std::vector<Share> shares_;
  // Codes of uploads in progress; kept in memory only, so a restart drops them.
  std::set<std::string> reserved_;
};

// `ordered_json` keeps insertion order, so `success` comes first in the text of every envelope.
void answer_data(httplib::Response& response, const ordered_json& data) {
  response.status = 200;
  response.set_content(ordered_json{{"success", true}, {"data", data}}.dump(), "application/json");
}

void answer_error(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(ordered_json{{"success", false}, {"error", text}}.dump(),
                       "application/json");
}

// A share as the API gives it; its URL follows the address the service listens on now.
ordered_json share_json(const Share& share, const std::string& origin) {
  return {{"code", share.code}, {"url", origin + "/s/" + share.code}, {"kind", share.kind}};
}

// The account of the request's bearer token.
std::optional<std::string> authenticate(Store& store, const httplib::Request& request) {
  std::string header = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // The match is exact, including case and the single space. A missing header reads as an empty
  // string and fails here too.
  if (!header.starts_with(prefix)) return std::nullopt;
  return store.account_of(header.substr(prefix.size()));
}

const char* kNotLoggedIn = "未登录或登录已过期";

void handle_login(Store& store, const httplib::Request& request, httplib::Response& response) {
  json body = json::parse(request.body, nullptr, false);
  // The order matters: `contains` must precede the `[]` lookups, because `[]` on a missing key
  // would insert a null into the body.
  if (body.is_discarded() || !body.is_object() || !body.contains("email") ||
      !body["email"].is_string() || !body.contains("password") || !body["password"].is_string())
    return answer_error(response, 400,
                        "请求格式错误: expected {\"email\": string, \"password\": string}");
  std::string email = body["email"], password = body["password"];
  for (const auto& account : kAccounts)
    if (email == account.email && password == account.password)
      return answer_data(response, {{"token", store.new_token(email)}});
  answer_error(response, 401, "邮箱或密码错误");
}

// Streams the one part named "file" to disk under a reserved code and publishes it as a share only
// once it is complete. From the reservation on, the code must end in either `release` or `add`.
void handle_upload(Store& store, const std::string& origin, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader& content) {
  auto discard = [](const char*, std::size_t) { return true; };
  // The body is read in every case, so that the client gets the answer rather than a reset.
  if (!request.is_multipart_form_data()) {
    content(discard);
    return answer_error(response, 400, "expected a multipart form with one part named \"file\"");
  }
  // Checked before a code is reserved, so a refused request has nothing to undo.
  auto owner = authenticate(store, request);
  if (!owner) {
    // A multipart body needs the overload with two callbacks: one for each part's header, one for
    // its data.
    content([](const httplib::MultipartFormData&) { return true; }, discard);
    return answer_error(response, 401, kNotLoggedIn);
  }

  std::string code = store.reserve_code();
  fs::path stored = store.file_path(code);
  fs::path partial = stored;
  partial += ".part";
  std::ofstream out;
  std::optional<std::string> file_name;
  int parts = 0;
  bool writing = false;
  std::uint64_t size = 0;
  bool complete = content(
      [&](const httplib::MultipartFormData& part) {
        ++parts;
        // Set anew for each part. A second part named "file" finds `file_name` already set and is
        // not written, and the count of parts then rejects the whole form.
        writing = part.name == "file" && !file_name;
        if (writing) {
          file_name = part.filename;
          out.open(partial, std::ios::binary | std::ios::trunc);
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (writing) {
          out.write(data, static_cast<std::streamsize>(length));
          size += length;
        }
        // Returns true even if the write failed, so the rest of the body is still read; the stream
        // remembers the failure until the check below.
        return true;
      });
  // Closing flushes the last buffered bytes and can itself fail, so `fail()` is asked only
  // afterwards. An empty file still counts as written, since it was opened.
  bool written = out.is_open() && (out.close(), !out.fail());
  if (!complete || !file_name || parts != 1 || !written) {
    // The partial file may never have been created, so an error in removing it is ignored.
    std::error_code ignored;
    fs::remove(partial, ignored);
    store.release(code);
    if (!complete) return answer_error(response, 400, "the upload was interrupted");
    // A "file" part did arrive but could not be opened or written, which is the service's failure
    // (500); without such a part the form itself is wrong (400).
    if (!written && file_name) return answer_error(response, 500, "the upload could not be stored");
    return answer_error(response, 400, "expected a multipart form with one part named \"file\"");
  }
  // Renamed before `add`, so a share that can be looked up already has its file in place.
  fs::rename(partial, stored);
  Share share{code, "file", *owner, *file_name, size};
  store.add(share);
  answer_data(response, {{"share", share_json(share, origin)}});
}

void handle_download(Store& store, const httplib::Request& request, httplib::Response& response) {
  auto share = store.share(request.matches[1]);
  if (!share) return answer_error(response, 404, "分享不存在");
  // Shared ownership, because the provider below runs after this function has returned and must be
  // copyable, which a stream is not.
  auto file = std::make_shared<std::ifstream>(store.file_path(share->code), std::ios::binary);
  response.set_header("Content-Disposition", "attachment; filename=\"" + share->file_name + "\"");
  response.set_content_provider(
      share->size, "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // The provider is called again with a new offset until the whole size is sent, each time
        // with at most 1 MiB in memory. A file of 2.5 MiB takes three calls, of 1, 1 and 0.5 MiB.
        std::vector<char> chunk(std::min<std::size_t>(length, 1 << 20));
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Nothing could be read although bytes are still owed, so the transfer is aborted.
        if (file->gcount() <= 0) return false;
        return sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
      });
}

int usage() {
  std::cerr << "usage: zorv-dev-service [--port N] [--data-dir DIR] [--updates DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8787;
  fs::path data_dir = "zorv-dev-data";
  std::optional<fs::path> updates_dir;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Every option takes a value, so a last argument standing alone is refused whatever it is; the
    // `++i` below then always has something to read.
    if (i + 1 >= argc) return usage();
    if (option == "--port") {
      try {
        port = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (option == "--data-dir") {
      data_dir = argv[++i];
    } else if (option == "--updates") {
      updates_dir = argv[++i];
    } else {
      return usage();
    }
  }

  // A `Store` holds a mutex and cannot be moved, so it is built in place: inside the `try`, yet
  // living until `main` returns.
  std::optional<Store> opened;
  try {
    opened.emplace(data_dir);
  } catch (const std::exception& error) {
    std::cerr << "zorv-dev-service: cannot use data folder " << data_dir << ": " << error.what()
              << "\n";
    return 1;
  }
  Store& store = *opened;
  httplib::Server server;
  // A restart right after a previous run must not wait for its closed connections to expire.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // `bound` is the real port in both cases, or negative on failure. With port 0 it is known only
  // after binding, which is why `origin` is built from it and not from `port`.
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                        : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "zorv-dev-service: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(bound);

  // The handlers capture `store` and `origin` by reference; both outlive them because
  // `listen_after_bind` blocks inside `main`.
  server.Post("/api/login", [&](const httplib::Request& request, httplib::Response& response) {
    handle_login(store, request, response);
  });
  server.Get("/api/shares", [&](const httplib::Request& request, httplib::Response& response) {
    auto owner = authenticate(store, request);
    if (!owner) return answer_error(response, 401, kNotLoggedIn);
    ordered_json list = ordered_json::array();
    for (const auto& share : store.shares_of(*owner)) list.push_back(share_json(share, origin));
    answer_data(response, list);
  });
  server.Post("/api/shares", [&](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& content) {
    handle_upload(store, origin, request, response, content);
  });
  server.Get(R"(/s/([a-z0-9]+))",
             [&](const httplib::Request& request, httplib::Response& response) {
               handle_download(store, request, response);
             });
  if (updates_dir && !server.set_mount_point("/updates", updates_dir->string())) {
    std::cerr << "zorv-dev-service: cannot serve updates from " << *updates_dir << "\n";
    return 1;
  }
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        // An answer that already has a body, such as one from `answer_error`, is left alone. Only
        // bare errors, like the 404 for an unknown path, are given an envelope here.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        answer_error(response, response.status,
                     response.status == 404 ? "not found" : "request failed");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Catches what the handlers let through, for example a failed rename, so the client still gets
  // an envelope.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        answer_error(response, 500, "internal error");
      });

  // Printed only once the port is bound, and flushed by `endl`, so a program reading this through
  // a pipe sees it at once and can connect. The notes for people go to standard error.
  std::cout << "listening on " << origin << std::endl;
  std::cerr << "zorv-dev-service: data in " << fs::absolute(data_dir).string()
            << "; accounts demo@zorv.dev / demo1234, alice@zorv.dev / alice1234\n";
  return server.listen_after_bind() ? 0 : 1;
}
