#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/process/child_registry_posix.h"
#include "platform/process/lineage_registry.h"
#include "platform/process/orphans.h"
#include "platform/process/pidfd_posix.h"
#include "platform/process/unique_fd.h"
#include "util/uuid.h"

namespace korvel::platform {

namespace detail {
namespace {

std::mutex& registry_mutex() {
  static std::mutex* m = new std::mutex();  // used by threads that outlive statics
  return *m;
}
std::set<pid_t>& registry() {
  static std::set<pid_t>* pids = new std::set<pid_t>();
  return *pids;
}

}  // namespace

std::unique_lock<std::mutex> lock_child_registry() {
  return std::unique_lock<std::mutex>(registry_mutex());
}
void register_child(pid_t pid) { registry().insert(pid); }
bool is_registered_child(pid_t pid) { return registry().count(pid) != 0; }
void forget_child(pid_t pid) {
  std::lock_guard lock(registry_mutex());
  registry().erase(pid);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// What /proc tells of one process.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start_ticks = 0;  // tells a reused pid apart
};

std::string read_small_file(const std::string& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // no environment is that large
  }
  return out;
}

// /proc/<pid>/stat: the command name sits in parentheses and may hold ") ".
std::optional<ProcEntry> read_stat(pid_t pid) {
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.state = text[close + 2];
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue starttime.
  const char* p = text.c_str() + close + 3;
  char* end = nullptr;
  std::vector<unsigned long long> fields;
  for (int i = 0; i < 19 && *p; ++i) {
    while (*p == ' ') ++p;
    fields.push_back(std::strtoull(p, &end, 10));
    if (end == p) {
      while (*p && *p != ' ') ++p;  // a field that is not a number
    } else {
      p = end;
    }
  }
  if (fields.size() < 19) return std::nullopt;
  e.ppid = static_cast<pid_t>(fields[0]);
  e.start_ticks = fields[18];
  return e;
}

// Every process, by /proc's numbered folders.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool owned_by_us(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::getuid();
}

// The value of the process's lineage variable: nothing when its environment
// has none (cleared, or never given one), or when it cannot be read.
std::optional<std::string> lineage_of(pid_t pid) {
  const std::string env = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string wanted = std::string(kLineageVariable) + "=";
  for (std::size_t pos = 0; pos < env.size();) {
    std::size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + pos, end - pos);
    if (entry.starts_with(wanted)) return std::string(entry.substr(wanted.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

const std::string& process_tag() {
  static const std::string* tag = new std::string(util::Uuid::new_v4().to_string());
  return *tag;
}

// A process to end, held by a pidfd so a reused pid is never signalled.
struct Target {
  pid_t pid = 0;
  detail::UniqueFd pidfd;
};

// Which processes a look is after: those whose lineage variable `accepts`,
// and the orphans this process adopted that say nothing of their lineage
// and started inside one of `windows` (the lineages' lives, [began, ended]).
// An earlier daemon's lineage: its orphans were adopted by that daemon,
// which is gone, so they now sit below one of its own adopters.
struct InheritedWindow {
  std::uint64_t began = 0;
  std::uint64_t ended = 0;
  std::vector<detail::Adopter> adopters;
};
struct Wanted {
  std::function<bool(std::string_view)> accepts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  std::vector<InheritedWindow> inherited;
};

void add_window(Wanted& w, const detail::LineageRecord& record) {
  if (record.adopters.empty()) {
    w.windows.emplace_back(record.began, record.ended.value_or(UINT64_MAX));
  } else {
    w.inherited.push_back(
        InheritedWindow{record.began, record.ended.value_or(UINT64_MAX), record.adopters});
  }
}

Wanted wanted_of(const detail::LineageRecord& record) {
  Wanted w;
  w.accepts = [tag = record.tag](std::string_view t) { return t == tag; };
  add_window(w, record);
  return w;
}

// One look at the processes: what `wanted` names and what descends from it,
// each with its start time.
std::map<pid_t, ProcEntry> look(const Wanted& wanted) {
  const pid_t self = ::getpid();
  std::map<pid_t, ProcEntry> entries;
  std::set<pid_t> chosen;
  for (pid_t pid : all_pids()) {
    if (pid == self || !owned_by_us(pid)) continue;
    std::optional<ProcEntry> e = read_stat(pid);
    if (!e || e->state == 'Z' || e->state == 'X') continue;
    entries.emplace(pid, *e);
    const std::optional<std::string> tag = lineage_of(pid);
    if (tag) {
      if (wanted.accepts(*tag)) chosen.insert(pid);
      continue;
    }
    // What a lineage starts always descends from it, so an orphan whose
    // environment no longer names its lineage came to us, the subreaper, by
    // one of them that ended: the daemon cannot tell which, only when it
    // started. A child we started ourselves is none of these.
    bool own_child;
    {
      auto lock = detail::lock_child_registry();
      own_child = e->ppid == self && detail::is_registered_child(pid);
    }
    if (own_child) continue;
    if (e->ppid == self) {
      for (const auto& [began, ended] : wanted.windows) {
        if (e->start_ticks >= began && e->start_ticks <= ended) chosen.insert(pid);
      }
    }
    // An earlier daemon's orphans went, at its death, to the nearest of its
    // ancestors that adopts (init at the latest). Any process there that
    // says nothing of its lineage and started while that lineage lived may
    // be one: it counts, which errs towards "alive".
    for (const InheritedWindow& window : wanted.inherited) {
      if (e->start_ticks < window.began || e->start_ticks > window.ended) continue;
      const bool adopted = std::any_of(
          window.adopters.begin(), window.adopters.end(), [&](const detail::Adopter& a) {
            if (a.pid != e->ppid) return false;
            const std::optional<ProcEntry> parent = read_stat(e->ppid);
            return parent && parent->start_ticks == a.start_ticks;
          });
      if (adopted) chosen.insert(pid);
    }
  }
  // What descends from a chosen process belongs to it, whatever its
  // environment now says.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, e] : entries) {
      if (chosen.count(pid) == 0 && chosen.count(e.ppid) != 0) {
        chosen.insert(pid);
        grew = true;
      }
    }
  }
  std::map<pid_t, ProcEntry> out;
  for (pid_t pid : chosen) out.emplace(pid, entries[pid]);
  return out;
}

// The processes of one look, each held by a pidfd opened while it was still
// the process the look saw.
std::vector<Target> hold(const std::map<pid_t, ProcEntry>& found) {
  std::vector<Target> out;
  for (const auto& [pid, seen] : found) {
    detail::UniqueFd fd(detail::pidfd_open(pid, 0));
    if (!fd.valid()) continue;  // gone already
    // Opened after the look: the pid must still name the same process.
    std::optional<ProcEntry> again = read_stat(pid);
    if (!again || again->start_ticks != seen.start_ticks) continue;
    out.push_back(Target{pid, std::move(fd)});
  }
  return out;
}

// Waits until every target has exited or `deadline` passes; those still
// running.
std::vector<Target> wait_gone(std::vector<Target> targets, Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    for (const Target& t : targets) fds.push_back(pollfd{t.pidfd.get(), POLLIN, 0});
    if (fds.empty()) return targets;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left)));
    if (rc < 0 && errno == EINTR) continue;
    std::vector<Target> running;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) running.push_back(std::move(targets[i]));
    }
    targets = std::move(running);
    if (rc <= 0 || targets.empty() || Clock::now() >= deadline) return targets;
  }
}

void reap_adopted_now();

// TERM, up to `grace`, KILL, up to `grace`, for what `wanted` names (less
// what `keep` spares), and again while a look finds more: a process forked
// while its parent was being ended escapes a look that came before it. The
// number of processes found in all.
std::size_t end_wanted(const Wanted& wanted, const std::function<bool(const ProcEntry&)>& keep,
                       Clock::duration grace) {
  // Only a tag, or an orphan that came to this very process, says a process
  // is a lineage's. An earlier daemon's window names processes by when they
  // started and whose child they are (its parent, the service manager,
  // init): enough to count a lineage alive, never to signal what may be the
  // user's own programs or another program's children.
  Wanted certain = wanted;
  certain.inherited.clear();
  constexpr int kLooks = 4;
  std::size_t found = 0;
  for (int round = 0; round < kLooks; ++round) {
    std::map<pid_t, ProcEntry> seen = look(certain);
    std::erase_if(seen, [&](const auto& item) { return keep(item.second); });
    std::vector<Target> targets = hold(seen);
    if (targets.empty()) break;
    found += targets.size();
    for (const Target& t : targets) (void)detail::pidfd_send_signal(t.pidfd.get(), SIGTERM);
    targets = wait_gone(std::move(targets), Clock::now() + grace);
    for (const Target& t : targets) (void)detail::pidfd_send_signal(t.pidfd.get(), SIGKILL);
    targets = wait_gone(std::move(targets), Clock::now() + grace);
  }
  // The ended ones are our children now (we adopted them): no zombie stays.
  if (found != 0) reap_adopted_now();
  return found;
}

const std::function<bool(const ProcEntry&)> kSpareNone = [](const ProcEntry&) { return false; };

// ---- the adopted orphans' reaper ---------------------------------------------

std::atomic<int> g_wake_fd{-1};

void on_sigchld(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// The children of this process, from the children list of each of its threads
// (an orphan is handed to one of our threads, a child belongs to the thread
// that started it): a few small reads, where a walk of /proc reads a file for
// every process on the machine. Nothing where the kernel keeps no such list.
std::optional<std::vector<pid_t>> own_children() {
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  if (!listed) return std::nullopt;
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return std::nullopt;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    // A thread that ended meanwhile has no list to read, and no children.
    const std::string list =
        read_small_file(std::string("/proc/self/task/") + d->d_name + "/children");
    const char* p = list.c_str();
    for (char* end = nullptr;; p = end) {
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return out;
}

// Reaps every exited child of ours that we did not start ourselves.
void reap_adopted_now() {
  const pid_t self = ::getpid();
  auto lock = detail::lock_child_registry();
  auto reap = [](pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
  };
  if (std::optional<std::vector<pid_t>> children = own_children()) {
    // A child still running is left as it is: WNOHANG.
    for (pid_t pid : *children) {
      if (!detail::is_registered_child(pid)) reap(pid);
    }
    return;
  }
  for (pid_t pid : all_pids()) {
    std::optional<ProcEntry> e = read_stat(pid);
    if (!e || e->ppid != self || e->state != 'Z') continue;
    if (!detail::is_registered_child(pid)) reap(pid);
  }
}

// Runs only when a child of ours has exited: an idle daemon, with no child,
// never wakes here. A SIGCHLD cannot be lost to a full pipe, since a full pipe
// already holds the wake-up.
void reaper_thread(int wake_read) {
  for (;;) {
    pollfd p{wake_read, POLLIN, 0};
    const int rc = ::poll(&p, 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;  // the descriptor is gone: nothing can wake us again
    }
    char drain[64];
    while (::read(wake_read, drain, sizeof drain) > 0) {
    }
    reap_adopted_now();
    // Many children end at once (a burst of git commands): one pass a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string new_lineage_tag(const std::filesystem::path& folder) {
  static std::atomic<std::uint64_t> next{0};
  std::string tag = process_tag() + "-" + std::to_string(++next);
  detail::note_lineage(tag, folder, process_clock_now());
  return tag;
}

std::uint64_t process_clock_now() {
  // /proc gives a process's start in clock ticks since boot, suspended time
  // included: the same clock, rounded down, so that a process started after
  // the mark never reads as before it.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t per_tick = 1000000000ull / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  return static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(hz > 0 ? hz : 100) +
         static_cast<std::uint64_t>(now.tv_nsec) / per_tick;
}

Status adopt_orphaned_descendants() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      outcome = Err(last_os_error().context("cannot adopt orphaned descendants"));
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      outcome = Err(last_os_error().context("cannot watch adopted descendants"));
      return;
    }
    g_wake_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0) {
      outcome = Err(last_os_error().context("cannot watch adopted descendants"));
      return;
    }
    // Signals are for the runtime's threads; this one only waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([fd = fds[0]] { reaper_thread(fd); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  return outcome;
}

namespace {

// The lineage as a look wants it; a tag handed out by another process (or
// already forgotten) has no life known here: only the tag names its processes.
Wanted wanted_tag(std::string_view tag) {
  if (std::optional<detail::LineageRecord> record = detail::lineage_record(tag)) {
    return wanted_of(*record);
  }
  Wanted w;
  w.accepts = [t = std::string(tag)](std::string_view other) { return other == t; };
  return w;
}

}  // namespace

bool lineage_alive(std::string_view tag) {
  if (tag.empty()) return false;
  return !look(wanted_tag(tag)).empty();
}

bool lineage_alive_under(const std::filesystem::path& folder) {
  const std::vector<detail::LineageRecord> records = detail::lineages_under(folder);
  if (records.empty()) return false;
  Wanted all;
  std::set<std::string, std::less<>> tags;
  for (const detail::LineageRecord& r : records) {
    tags.insert(r.tag);
    add_window(all, r);
  }
  all.accepts = [&tags](std::string_view t) { return tags.count(t) != 0; };
  if (!look(all).empty()) return true;
  // Nothing runs of them: an ended one is no longer needed.
  for (const detail::LineageRecord& r : records) {
    if (r.ended) detail::close_lineage(r.tag, true, 0);
  }
  return false;
}

std::size_t end_lineage(std::string_view tag, Clock::duration grace) {
  if (tag.empty()) return 0;
  const Wanted wanted = wanted_tag(tag);
  const std::size_t found = end_wanted(wanted, kSpareNone, grace);
  detail::close_lineage(tag, look(wanted).empty(), process_clock_now());
  return found;
}

std::size_t end_lineage_since(std::string_view tag, std::uint64_t since, std::int64_t spare,
                              Clock::duration grace) {
  if (tag.empty()) return 0;
  Wanted wanted = wanted_tag(tag);
  for (auto& window : wanted.windows) window.first = std::max(window.first, since);
  const auto keep = [since, spare](const ProcEntry& e) {
    return e.pid == spare || e.start_ticks < since;
  };
  return end_wanted(wanted, keep, grace);
}

std::size_t end_every_lineage(Clock::duration grace) {
  const std::string prefix = process_tag() + "-";
  Wanted wanted;
  wanted.accepts = [&prefix](std::string_view t) { return t.starts_with(prefix); };
  // What we adopted that says nothing of its lineage, started while one of
  // ours lived: the daemon is going, and so is all its agents started.
  for (const detail::LineageRecord& r : detail::all_lineages()) {
    if (r.adopters.empty()) wanted.windows.emplace_back(r.began, r.ended.value_or(UINT64_MAX));
  }
  const std::size_t found = end_wanted(wanted, kSpareNone, grace);
  // What is gone is forgotten, on disk too: the next daemon inherits only
  // what could not be ended here (and an earlier daemon's orphans, which are
  // not this one's to end).
  const std::uint64_t now = process_clock_now();
  for (const detail::LineageRecord& r : detail::all_lineages()) {
    detail::close_lineage(r.tag, look(wanted_of(r)).empty(), now);
  }
  return found;
}

namespace {

// This process and its ancestors up to init: where its orphans go if it dies.
std::vector<detail::Adopter> own_adopters() {
  std::vector<detail::Adopter> out;
  std::set<pid_t> seen;
  for (pid_t pid = ::getpid(); pid > 0 && seen.insert(pid).second;) {
    const std::optional<ProcEntry> e = read_stat(pid);
    if (!e) break;
    out.push_back(detail::Adopter{pid, e->start_ticks});
    if (pid == 1) break;
    pid = e->ppid;
  }
  return out;
}

// Start times count from the system's boot: a book of another boot names
// no process of this one.
std::string boot_id() {
  std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

Result<std::size_t> keep_lineages_in(const std::filesystem::path& file, Clock::duration grace) {
  std::size_t ended = 0;
  const std::string boot = boot_id();
  std::optional<detail::KeptBook> earlier = detail::read_lineage_book(file);
  if (earlier && !earlier->prefix.empty() && earlier->prefix != process_tag() &&
      earlier->boot == boot) {
    // The tags say for certain what the earlier daemon's agents left: they
    // are ended, with what descends from them.
    Wanted tagged;
    tagged.accepts = [prefix = earlier->prefix + "-"](std::string_view t) {
      return t.starts_with(prefix);
    };
    ended = end_wanted(tagged, kSpareNone, grace);
    // The rest may only be told by when they started: remembered, not ended.
    const std::uint64_t now = process_clock_now();
    std::vector<detail::LineageRecord> inherited;
    for (detail::LineageRecord& r : earlier->records) {
      if (r.adopters.empty()) continue;  // written without: nothing to find them by
      if (!r.ended || *r.ended > now) r.ended = now;
      inherited.push_back(std::move(r));
    }
    detail::take_inherited_lineages(std::move(inherited));
  }
  if (Status kept = detail::keep_lineage_book_in(file, process_tag(), boot, own_adopters());
      !kept.ok()) {
    return Err(std::move(kept).error());
  }
  // What no process is left of is forgotten at once.
  const std::uint64_t now = process_clock_now();
  for (const detail::LineageRecord& r : detail::all_lineages()) {
    if (r.adopters.empty()) continue;
    detail::close_lineage(r.tag, look(wanted_of(r)).empty(), now);
  }
  return ended;
}

}  // namespace korvel::platform
