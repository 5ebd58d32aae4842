// The engine's watches of the sockets curl hands over (engine.h says how).
#include <system_error>

#include "platform/http/engine.h"
#include "platform/http/socket_os.h"

namespace korvel::platform::http::detail {

struct SocketWatch {
  SocketWatch(curl_socket_t fd, WatchedSocket desc, FileIdentity file)
      : fd(fd), desc(std::move(desc)), file(file) {}

  curl_socket_t fd;    // curl's descriptor, passed back to curl
  WatchedSocket desc;  // our own dup() of it
  FileIdentity file;   // of `fd` when the watch began
  int want = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool registered_for_writing = false;  // the reactor watches `desc` for writing too
};

namespace {

bool same_file(const SocketWatch& w, curl_socket_t fd) { return file_identity(fd) == w.file; }

}  // namespace

void Engine::close_watches() {
  for (auto& [fd, w] : watches_) {
    boost::system::error_code ignored;
    w->desc.close(ignored);
  }
  watches_.clear();
}

// curl copies these two callbacks into every connection it opens, so they run
// for a pooled connection too, whichever handle is using it then (or none, in
// curl_multi_cleanup). Both are called from inside our curl calls only.
curl_socket_t Engine::on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<Engine*>(userp);
  SocketHandle fd = open_socket(address->family, address->socktype, address->protocol);
  if (fd == kNoSocket) return CURL_SOCKET_BAD;
  try {
    self->connections_.insert(fd);
  } catch (...) {
    close_descriptor(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Engine::on_close_socket(void* userp, curl_socket_t s) {
  auto* self = static_cast<Engine*>(userp);
  self->connections_.erase(s);
  self->drop_watch(s);
  return close_descriptor(s);
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  try {
    self->update_watch(s, what);
  } catch (...) {
    // Cannot watch it: the transfers on it would hang, so they fail (in drain()).
    self->watch_failed_ = true;
  }
  return 0;
}

void Engine::drop_watch(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  boost::system::error_code ignored;
  it->second->desc.close(ignored);
  watches_.erase(it);
}

void Engine::update_watch(curl_socket_t s, int what) {
  const bool connection = connections_.count(s) != 0;
  auto it = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return;
    if (connection) {
      // A connection going back to the pool: its watch waits, idle, for the
      // next request on it or for on_close_socket.
      it->second->want = 0;
      return;
    }
    drop_watch(s);
    return;
  }
  // curl may close a descriptor (the resolver's socketpair) before it says so,
  // and the number come back as a new socket: then the old watch is stale. A
  // connection's close is reported to us, so its watch is never stale.
  if (it != watches_.end() && !connection && !same_file(*it->second, s)) {
    boost::system::error_code ignored;
    it->second->desc.close(ignored);
    watches_.erase(it);
    it = watches_.end();
  }
  if (it == watches_.end()) {
    std::optional<FileIdentity> file = file_identity(s);
    if (!file) throw std::system_error(errno, std::generic_category(), "fstat");
    SocketHandle own = duplicate_descriptor(s);
    WatchedSocket desc(strand_);
    boost::system::error_code ec;
    adopt_socket(desc, own, ec);
    if (ec) {
      close_descriptor(own);
      throw boost::system::system_error(ec);
    }
    auto w = std::make_shared<SocketWatch>(s, std::move(desc), *file);
    it = watches_.emplace(s, std::move(w)).first;
  }
  it->second->want = what;
  arm(it->second);
}

void Engine::arm(const std::shared_ptr<SocketWatch>& w) {
  if (w->registered_for_writing && !(w->want & CURL_POLL_OUT) && !w->reading && !w->writing) {
    // The reactor keeps watching a descriptor for writing once it has waited
    // for that, and re-arms every later wait with it: a connection past its
    // connect, writable nearly always, then woke the loop once for nothing on
    // every read wait (each round of every request). Registered afresh, it is
    // watched for reading alone until curl wants to write again.
    boost::system::error_code ec;
    const SocketHandle own = w->desc.release();
    adopt_socket(w->desc, own, ec);
    if (ec) {
      close_descriptor(own);
      throw boost::system::system_error(ec);
    }
    w->registered_for_writing = false;
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  auto wait = [&](bool& pending, int flag, WatchedSocket::wait_type type, int direction) {
    if (!(w->want & flag) || pending) return;
    pending = true;
    auto handler = [weak, w, direction, &pending](const boost::system::error_code& ec) {
      pending = false;
      if (ec) return;
      if (auto self = weak.lock()) self->on_ready(w, direction);
    };
    // Level-triggered although the reactor is edge-triggered: Asio re-arms the
    // descriptor (EPOLL_CTL_MOD) at the start of every wait, which reports a
    // readiness that is already there.
    w->desc.async_wait(type, handler);
  };
  wait(w->reading, CURL_POLL_IN, WatchedSocket::wait_read, CURL_CSELECT_IN);
  if (w->want & CURL_POLL_OUT) w->registered_for_writing = true;
  wait(w->writing, CURL_POLL_OUT, WatchedSocket::wait_write, CURL_CSELECT_OUT);
}

void Engine::on_ready(const std::shared_ptr<SocketWatch>& w, int direction) {
  auto it = watches_.find(w->fd);
  if (it == watches_.end() || it->second != w) return;  // removed or replaced meanwhile
  int flag = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->want & flag)) return;
  in_event_ = true;
  try {
    socket_action(w->fd, direction);
    it = watches_.find(w->fd);
    if (it != watches_.end() && it->second == w) {
      try {
        arm(w);
      } catch (...) {
        watch_failed_ = true;
        drain();
      }
    }
  } catch (...) {
    resume_ready(false);
    throw;
  }
  resume_ready(true);
}

}  // namespace korvel::platform::http::detail
