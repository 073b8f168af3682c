// A sound server that never answers: a Unix socket that takes connections and never speaks, for
// what a client does while its server keeps it waiting. The socket, its file and every connection
// it took go with it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::testing {

class SilentServer {
 public:
  SilentServer() : path_("/tmp/kestrune-silent-" + std::to_string(getpid())) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
      close(listener_);
      listener_ = -1;
    }
  }
  ~SilentServer() {
    for (int connection : accepted_) close(connection);
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Whether it listens; nothing else here works when it does not.
  bool Listening() const { return listener_ >= 0; }
  // What a client is given as its server: "unix:" and the socket's path.
  std::string Address() const { return "unix:" + path_; }
  // Waits up to `timeout` for a client to connect and takes the connection: its socket (closed
  // with the server), or -1 when none came.
  int Accept(std::chrono::milliseconds timeout) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return -1;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) accepted_.push_back(connection);
    return connection;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> accepted_;
};

}  // namespace kestrune::testing
