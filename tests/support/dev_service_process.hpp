/*
 * Starts the service as a child and blocks until it prints its first line or closes its output;
 * the address comes from that line. Destruction sends SIGTERM and waits, so the child is reaped.
 */
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

// The development service (zorv-dev-service) started as a child process on a free port.
class DevServiceProcess {
 public:
  explicit DevServiceProcess(const std::string& data_dir) {
    int output[2];
    // Close-on-exec drops both pipe ends in the service, while the copy made on standard output
    // stays open.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::execl(ZORV_DEV_SERVICE_PATH, ZORV_DEV_SERVICE_PATH, "--port", "0", "--data-dir",
              data_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(output[0]);
    const std::string prefix = "listening on ";
    // If the program cannot be run, the child exits with nothing printed, so the line is empty and
    // this throws.
    if (!line.starts_with(prefix))
      throw std::runtime_error("development service did not start: " + line);
    base_url_ = line.substr(prefix.size());
  }
  ~DevServiceProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  DevServiceProcess(const DevServiceProcess&) = delete;
  DevServiceProcess& operator=(const DevServiceProcess&) = delete;
  const std::string& base_url() const { return base_url_; }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
};
