#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process/lineage_job_win.h"
#include "platform/process/lineage_registry.h"
#include "platform/process/orphans.h"
#include "util/log.h"
#include "util/uuid.h"

// A child started with a lineage runs in the lineage's job object, and so
// does whatever it starts (a process's children are born in its job): what a
// turn's process leaves running for the next turns outlives it there, as a
// process in a session of its own does on Linux. Each job is made to end what
// it holds when its last handle closes, and this process holds the only
// handles: the lineages end with it however it ends. There is no orphan to
// adopt; ending a lineage is ending its job.
namespace korvel::platform {

using win::UniqueHandle;

namespace {

struct Lineages {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const UniqueHandle>, std::less<>> jobs;
};

Lineages& lineages() {
  static Lineages* all = new Lineages;  // used by threads until the process ends
  return *all;
}

std::shared_ptr<const UniqueHandle> take_lineage(std::string_view tag) {
  Lineages& all = lineages();
  std::lock_guard lock(all.mutex);
  auto it = all.jobs.find(tag);
  if (it == all.jobs.end()) return nullptr;
  auto job = std::move(it->second);
  all.jobs.erase(it);
  return job;
}

std::shared_ptr<const UniqueHandle> find_lineage(std::string_view tag) {
  Lineages& all = lineages();
  std::lock_guard lock(all.mutex);
  auto it = all.jobs.find(tag);
  return it == all.jobs.end() ? nullptr : it->second;
}

std::uint64_t filetime_value(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The processes in `job` now, as handles to wait on.
std::vector<UniqueHandle> processes_in(HANDLE job) {
  std::vector<UniqueHandle> out;
  std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 64 * sizeof(ULONG_PTR));
  for (;;) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    list->NumberOfAssignedProcesses = 0;
    list->NumberOfProcessIdsInList = 0;
    const BOOL ok = ::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(buffer.size()), nullptr);
    const bool more = (!ok && ::GetLastError() == ERROR_MORE_DATA) ||
                      (ok && list->NumberOfProcessIdsInList < list->NumberOfAssignedProcesses);
    if (more) {
      buffer.resize(std::max(buffer.size() * 2,
                             sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                 (list->NumberOfAssignedProcesses + 64) * sizeof(ULONG_PTR)));
      continue;
    }
    if (!ok) return out;
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
      const auto pid = static_cast<DWORD>(list->ProcessIdList[i]);
      UniqueHandle process(
          ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (!process.valid()) continue;  // gone since
      // A listed process that has gone may have left its id to another.
      BOOL member = FALSE;
      if (!::IsProcessInJob(process.get(), job, &member) || !member) continue;
      if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
      out.push_back(std::move(process));
    }
    return out;
  }
}

// How many processes run in `job`; nothing when the system cannot tell.
std::optional<std::size_t> active_in(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return std::nullopt;
  }
  return info.ActiveProcesses;
}

constexpr std::string_view kTarget = "korvel::platform::process";

// The job is terminated, then each process found in it is waited for, and
// where the system lists none (wine) the job's count of active processes is
// watched; every wait shares the one bound `grace`. A bound that passes is
// logged with what was still there: the job's last handle closes after this
// (kill on close), which is all that is left to do.
std::size_t end_job(std::string_view tag, const UniqueHandle& job,
                    std::chrono::steady_clock::duration grace) {
  std::vector<UniqueHandle> found = processes_in(job.get());
  const std::size_t active = active_in(job.get()).value_or(0);
  util::log::debug(kTarget, "ending an agent's job",
                   {{"lineage", tag}, {"listed", found.size()}, {"active", active}});
  if (!::TerminateJobObject(job.get(), 1)) {
    util::log::debug(kTarget, "terminating an agent's job failed",
                     {{"lineage", tag}, {"error", win::last_error().message()}});
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto left = [&] {
    return static_cast<DWORD>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  std::size_t still_running = 0;
  for (const auto& process : found) {
    if (::WaitForSingleObject(process.get(), left()) == WAIT_OBJECT_0) continue;
    ++still_running;
    util::log::warn(
        kTarget, "a process of an agent's job did not end within the bound",
        {{"lineage", tag},
         {"pid", ::GetProcessId(process.get())},
         {"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()}});
  }
  // Where the system lists no ids (wine), its count of the job's processes
  // says when they are gone.
  while (active_in(job.get()).value_or(0) > 0 && left() > 0) ::Sleep(5);
  if (const std::size_t now = active_in(job.get()).value_or(0); now > 0 && still_running == 0) {
    util::log::warn(
        kTarget, "an agent's job still counts active processes after the bound",
        {{"lineage", tag},
         {"active", now},
         {"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()}});
  }
  util::log::debug(kTarget, "ended an agent's job", {{"lineage", tag}});
  return std::max(found.size(), active);
}

}  // namespace

namespace detail {

Result<UniqueHandle> make_kill_on_close_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Err(win::last_error().context("cannot create a job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Err(win::last_error().context("cannot set up a job object"));
  }
  return job;
}

Result<std::shared_ptr<const UniqueHandle>> lineage_job(const std::string& tag) {
  Lineages& all = lineages();
  std::lock_guard lock(all.mutex);
  auto it = all.jobs.find(tag);
  if (it != all.jobs.end()) return it->second;
  auto job = make_kill_on_close_job();
  if (!job.ok()) return Err(std::move(job).error());
  auto shared = std::make_shared<const UniqueHandle>(std::move(job).value());
  all.jobs.emplace(tag, shared);
  return shared;
}

}  // namespace detail

std::string new_lineage_tag(const std::filesystem::path& folder) {
  static const std::string process_tag = util::Uuid::new_v4().to_string();
  static std::atomic<std::uint64_t> next{0};
  std::string tag = process_tag + "-" + std::to_string(++next);
  detail::note_lineage(tag, folder, process_clock_now());
  return tag;
}

std::uint64_t process_clock_now() {
  // The clock GetProcessTimes gives a process's creation by.
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return filetime_value(now);
}

bool lineage_alive(std::string_view tag) {
  auto job = find_lineage(tag);
  return job && active_in(job->get()).value_or(0) > 0;
}

bool lineage_alive_under(const std::filesystem::path& folder) {
  for (const detail::LineageRecord& record : detail::lineages_under(folder)) {
    if (lineage_alive(record.tag)) return true;
  }
  return false;
}

std::size_t end_lineage_since(std::string_view tag, std::uint64_t since, std::int64_t spare,
                              std::chrono::steady_clock::duration grace) {
  auto job = find_lineage(tag);
  if (!job) return 0;
  std::vector<UniqueHandle> ending;
  for (const UniqueHandle& listed : processes_in(job->get())) {
    const DWORD pid = ::GetProcessId(listed.get());
    if (static_cast<std::int64_t>(pid) == spare) continue;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(listed.get(), &created, &exited, &kernel, &user)) continue;
    if (filetime_value(created) < since) continue;
    // The listed handle may not terminate; one that may, checked to be the
    // same process (still in the job, still running).
    UniqueHandle process(::OpenProcess(
        PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    BOOL member = FALSE;
    if (!process.valid() || !::IsProcessInJob(process.get(), job->get(), &member) || !member) {
      continue;
    }
    (void)::TerminateProcess(process.get(), 1);
    ending.push_back(std::move(process));
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const UniqueHandle& process : ending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    (void)::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(0, left)));
  }
  return ending.size();
}

Status adopt_orphaned_descendants() { return {}; }

Result<std::size_t> keep_lineages_in(const std::filesystem::path&,
                                     std::chrono::steady_clock::duration) {
  return std::size_t{0};
}

std::size_t end_lineage(std::string_view tag, std::chrono::steady_clock::duration grace) {
  auto job = take_lineage(tag);
  const std::size_t ended = job ? end_job(tag, *job, grace) : 0;
  // The job's last handle closes with `job` (kill on close): nothing is left.
  detail::close_lineage(tag, true, 0);
  return ended;
}

std::size_t end_every_lineage(std::chrono::steady_clock::duration grace) {
  std::map<std::string, std::shared_ptr<const UniqueHandle>, std::less<>> jobs;
  {
    Lineages& all = lineages();
    std::lock_guard lock(all.mutex);
    jobs.swap(all.jobs);
  }
  const std::size_t count = jobs.size();
  std::size_t ended = 0;
  for (const auto& [tag, job] : jobs) ended += end_job(tag, *job, grace);
  // Their last handles close here, which ends whatever a bound above left.
  jobs.clear();
  util::log::debug(kTarget, "closed the agents' jobs", {{"jobs", count}, {"processes", ended}});
  return ended;
}

}  // namespace korvel::platform
