#pragma once
// Real proxies for the tests: Debian's squid on a loopback port, open or asking for a sign-in
// (Basic against a password file, Negotiate against a Kerberos realm of the test's own, NTLM
// through squid's stand-in helper that takes any user), and that realm: a KDC on loopback with a
// user and the proxy's service key, and a ticket for the user from kinit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "test_support.hpp"

namespace proxy_test {

namespace fs = std::filesystem;

// A port that was free on 127.0.0.1 a moment ago.
inline int free_loopback_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

// A program run as a child with `variables` added to the environment, ended at the end.
class ChildProgram {
 public:
  ChildProgram(std::vector<std::string> command,
               const std::map<std::string, std::string>& variables, const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
      int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      std::vector<char*> arguments;
      for (auto& part : command) arguments.push_back(part.data());
      arguments.push_back(nullptr);
      ::execvp(arguments[0], arguments.data());
      ::_exit(127);
    }
  }
  ~ChildProgram() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits for a server that has just been started to take connections on `port`.
inline void await_port(ChildProgram& program, int port, const fs::path& log) {
  for (int tries = 0; tries < 600; ++tries) {
    if (accepts_connections(port)) return;
    if (!program.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("server did not start on port " + std::to_string(port) + ": " +
                           read_file_bytes(log));
}

inline void run_or_throw(const std::string& command_line) {
  ToolRun run = run_tool(command_line + " 2>&1");
  if (!run.ok) throw std::runtime_error(command_line + " failed: " + run.out);
}

// A Kerberos realm ZORV.TEST of the test's own: its KDC on a loopback port, the user "zorv" and
// the proxy's service key HTTP/localhost in a key table. The test's process is pointed at the
// realm's configuration (KRB5_CONFIG) and at a ticket cache of its own (KRB5CCNAME), empty until
// kinit().
class KerberosRealm {
 public:
  static constexpr const char* kRealm = "ZORV.TEST";

  explicit KerberosRealm(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    int port = free_loopback_port();
    write_file_bytes(folder_ / "krb5.conf",
                     "[libdefaults]\n"
                     "  default_realm = ZORV.TEST\n"
                     "  dns_lookup_kdc = false\n"
                     "  dns_lookup_realm = false\n"
                     "  dns_canonicalize_hostname = false\n"
                     "  rdns = false\n"
                     "  udp_preference_limit = 1\n"
                     "[realms]\n"
                     "  ZORV.TEST = {\n"
                     "    kdc = 127.0.0.1:" +
                         std::to_string(port) +
                         "\n"
                         "  }\n"
                         "[domain_realm]\n"
                         "  localhost = ZORV.TEST\n");
    write_file_bytes(folder_ / "kdc.conf",
                     "[kdcdefaults]\n  kdc_ports = " + std::to_string(port) +
                         "\n  kdc_tcp_ports = " + std::to_string(port) +
                         "\n[realms]\n  ZORV.TEST = {\n"
                         "    database_name = " +
                         (folder_ / "principal").string() +
                         "\n    key_stash_file = " + (folder_ / "stash").string() + "\n  }\n");
    // The squid's helper, which runs as the proxy's own user, reads both.
    ::chmod(folder_.c_str(), 0755);
    environment_.set("KRB5_CONFIG", config().string())
        .set("KRB5_KDC_PROFILE", (folder_ / "kdc.conf").string())
        .set("KRB5CCNAME", "FILE:" + (folder_ / "ticket-cache").string());
    run_or_throw("kdb5_util -r ZORV.TEST create -s -P zorv-master-key");
    run_or_throw("kadmin.local -r ZORV.TEST -q 'addprinc -pw zorv-password zorv'");
    run_or_throw("kadmin.local -r ZORV.TEST -q 'addprinc -randkey HTTP/localhost'");
    run_or_throw("kadmin.local -r ZORV.TEST -q 'ktadd -k " + keytab().string() +
                 " HTTP/localhost'");
    ::chmod(keytab().c_str(), 0644);
    ::chmod(config().c_str(), 0644);
    kdc_ =
        std::make_unique<ChildProgram>(std::vector<std::string>{"krb5kdc", "-n", "-r", "ZORV.TEST"},
                                       std::map<std::string, std::string>{}, folder_ / "kdc.log");
    await_port(*kdc_, port, folder_ / "kdc.log");
  }

  // The user's ticket, as a user gets it at logon.
  void kinit() const { run_or_throw("echo zorv-password | kinit zorv@ZORV.TEST"); }

  fs::path config() const { return folder_ / "krb5.conf"; }
  fs::path keytab() const { return folder_ / "http.keytab"; }

 private:
  fs::path folder_;
  EnvironmentOverride environment_;
  std::unique_ptr<ChildProgram> kdc_;
};

enum class SignIn { none, basic, negotiate, ntlm };

// Squid on a loopback port. Its access log holds one line per request it handled:
// "<time> <duration> <client> <result>/<status> <size> <method> <url> <user> ...".
class Squid {
 public:
  Squid(const fs::path& folder, SignIn sign_in, const KerberosRealm* realm = nullptr)
      : folder_(folder), port_(free_loopback_port()) {
    fs::create_directories(folder_);
    std::string f = folder_.string();
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << f << "/squid.pid\n"
         << "access_log stdio:" << f << "/access.log\n"
         << "cache_log " << f << "/cache.log\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "coredump_dir " << f << "\n"
         << "netdb_filename none\n"
         << "pinger_enable off\n"
         << "shutdown_lifetime 0 seconds\n"
         << "visible_hostname zorv-test-proxy\n";
    std::map<std::string, std::string> variables;
    switch (sign_in) {
      case SignIn::none:
        break;
      case SignIn::basic:
        run_or_throw("printf 'zorv:%s\\n' \"$(openssl passwd -apr1 zorv-password)\" > '" + f +
                     "/passwords'");
        conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << f << "/passwords\n";
        break;
      case SignIn::negotiate:
        conf << "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k "
             << realm->keytab().string() << " -s HTTP/localhost@ZORV.TEST\n";
        variables["KRB5_CONFIG"] = realm->config().string();
        break;
      case SignIn::ntlm:
        conf << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";
        break;
    }
    if (sign_in == SignIn::none) {
      conf << "http_access allow all\n";
    } else {
      conf << "acl signed_in proxy_auth REQUIRED\nhttp_access allow signed_in\n"
              "http_access deny all\n";
    }
    write_file_bytes(folder_ / "squid.conf", conf.str());
    // Run as root, squid takes the rights of its own user, which writes the logs here.
    ::chmod(folder_.c_str(), 0755);
    if (::geteuid() == 0) run_or_throw("chown -R proxy: '" + f + "'");
    squid_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"squid", "-N", "-f", f + "/squid.conf"}, variables,
        folder_ / "squid.out");
    await_port(*squid_, port_, folder_ / "squid.out");
  }

  int port() const { return port_; }
  // The proxy's address with the host name the realm's service key names.
  std::string url(const std::string& credentials = "") const {
    return "http://" + credentials + "localhost:" + std::to_string(port_);
  }
  // The access log's lines without the time and duration, those whose status is `status` ("" for
  // all), once at least `count` of them are there (squid logs a request once it has answered it).
  std::vector<std::string> requests(std::size_t count = 0, const std::string& status = "") const {
    std::vector<std::string> lines;
    for (int tries = 0; tries < 100; ++tries) {
      lines.clear();
      std::istringstream log(read_file_bytes(folder_ / "access.log"));
      for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string time, duration, client, result, size, method, url, user;
        fields >> time >> duration >> client >> result >> size >> method >> url >> user;
        if (method == "-") continue;  // a connection without a request (the start-up probe's)
        if (status.empty() || result.ends_with("/" + status))
          lines.push_back(result + " " + method + " " + url + " " + user);
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

 private:
  fs::path folder_;
  int port_;
  std::unique_ptr<ChildProgram> squid_;
};

// A scratch folder that squid's own user can enter, no proxy variable in the environment, and the
// companion's configuration file in the scratch folder.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    ::chmod(scratch.path().c_str(), 0755);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      environment.unset(name);
    environment.set("ZORV_CONFIG", (scratch / "config.json").string());
  }
  // Logs in at `env`'s service and lists the shares, as the page does at its start.
  static void login_and_list(AppState& state, const AppEnv& env) {
    auto logged_in = login(state, env, "demo@zorv.dev", "demo1234");
    ASSERT_TRUE(logged_in) << logged_in.error();
    auto shares = list_shares(state, env);
    ASSERT_TRUE(shares) << shares.error();
  }
  ScratchFolder scratch;
  EnvironmentOverride environment;
};

}  // namespace proxy_test
