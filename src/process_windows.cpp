#include "process_windows.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "log.h"
#include "syserror.h"

namespace quorvel {
namespace {

struct AttributeList {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  }
  ~AttributeList() {
    if (!storage.empty()) ::DeleteProcThreadAttributeList(get());
  }
};

// The job that children started with LaunchSpec::in_daemon_job join.
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE makes the system end every process in
// it when the job's last handle closes, and this is the only handle: made
// without security attributes, so not inheritable, never among the handles
// a child is given, and never closed. It closes when the daemon's process
// ends, however that ends (Stop, a crash, TerminateProcess from outside, the
// console window closed), and the children end with it.
class DaemonJob {
 public:
  // The job, made on first use. A failure is returned to this launch, and
  // the next one tries again.
  ErrorOr<HANDLE> Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (job_) return job_.get();
    ScopedKernelHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
      DWORD code = ::GetLastError();
      return Failure{"create job object: " + SystemErrorText(code)};
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      DWORD code = ::GetLastError();
      return Failure{"set job limits: " + SystemErrorText(code)};
    }
    job_ = std::move(job);
    return job_.get();
  }

 private:
  std::mutex mutex_;
  ScopedKernelHandle job_;
};

DaemonJob& TheDaemonJob() {
  // Never destroyed: the handle must stay open until the process is gone.
  static auto* job = new DaemonJob;
  return *job;
}

DWORD AssignToJob(HANDLE job, HANDLE process) {
  return ::AssignProcessToJobObject(job, process) ? 0 : ::GetLastError();
}

JobAssigner g_assignToJob = AssignToJob;
bool g_joinAtCreation = true;

// PROC_THREAD_ATTRIBUTE_JOB_LIST (Windows 10 1607 and later), by value:
// not every SDK that builds the daemon names it.
constexpr DWORD_PTR kJobListAttribute = 0x0002000D;

// The child's DLL search: the system folder before the program's own and
// before PATH (PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON),
// and no image from a remote share (..._IMAGE_LOAD_NO_REMOTE_ALWAYS_ON);
// Windows 10 1511 and later. By value, like the job list.
constexpr DWORD_PTR kMitigationPolicyAttribute = 0x00020007;
constexpr DWORD64 kDllSearchPolicy = (DWORD64{1} << 60) | (DWORD64{1} << 52);

// Set once the system has refused the policy: children are then launched
// without it, and that is logged once.
std::atomic<bool> g_policyRefused{false};
// Tests: a system error code that stands for the system's refusal of the
// attribute; 0 lets the system answer.
DWORD (*g_policyRefusal)() = nullptr;

// Tests: told of every attribute a creation is given.
AttributeObserver g_attributeObserver = nullptr;

// UpdateProcThreadAttribute, and the observer told of what was set.
bool SetAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute, void* value, SIZE_T size) {
  if (!::UpdateProcThreadAttribute(list, 0, attribute, value, size, nullptr, nullptr)) return false;
  if (g_attributeObserver) g_attributeObserver(attribute, value, size);
  return true;
}

void PolicyRefused(DWORD code) {
  if (g_policyRefused.exchange(true)) return;
  QV_LOG("Children are started without the DLL search policy (system folder first, no remote images): "
         "the system refuses it: " + SystemErrorText(code));
}

// What the creation needs beyond the launch's own settings.
struct Creation {
  std::vector<HANDLE>* inherit;
  HANDLE* child_std;  // three
  HANDLE job;
};

// The attribute list of one creation, with the values it points at: the
// system reads them at the creation, so they live as long as the list.
struct CreationAttributes {
  AttributeList list;
  DWORD64 policy = kDllSearchPolicy;
  HANDLE job = nullptr;
};

// Fills `a` for `c`: the handle list, the DLL search policy when
// `with_policy` (a refusal of it sets `refused` to the system's code and
// fails), and the job list.
Error FillAttributes(CreationAttributes& a, const Creation& c, bool with_policy, DWORD& refused) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 3, 0, &size);
  a.list.storage.resize(size);
  if (!::InitializeProcThreadAttributeList(a.list.get(), 3, 0, &size)) {
    a.list.storage.clear();
    return Failure{SystemErrorText(::GetLastError())};
  }
  if (!c.inherit->empty() && !SetAttribute(a.list.get(), PROC_THREAD_ATTRIBUTE_HANDLE_LIST, c.inherit->data(),
                                            c.inherit->size() * sizeof(HANDLE))) {
    return Failure{SystemErrorText(::GetLastError())};
  }
  if (with_policy) {
    refused = g_policyRefusal ? g_policyRefusal() : 0;
    if (!refused && !SetAttribute(a.list.get(), kMitigationPolicyAttribute, &a.policy, sizeof a.policy))
      refused = ::GetLastError();
    if (refused) return Failure{SystemErrorText(refused)};
  }
  // Joined at creation where the system can: a daemon that dies between
  // creating the child and assigning it would leave a suspended child
  // outside any job. Where the attribute is unknown (before Windows 10
  // 1607) the assignment after the creation does it. The job outlives the
  // creation.
  a.job = c.job;
  if (a.job && g_joinAtCreation) SetAttribute(a.list.get(), kJobListAttribute, &a.job, sizeof a.job);
  return {};
}

// One CreateProcessW; with `with_policy`, the DLL search policy is asked
// for. A refusal of it sets `refused` to the system's code (and creates
// nothing when the attribute itself is refused).
ErrorOr<PROCESS_INFORMATION> Create(const LaunchSpec& spec, const Creation& c, bool with_policy,
                                    DWORD& refused) {
  CreationAttributes attributes;
  if (Error e = FillAttributes(attributes, c, with_policy, refused)) return *e;
  HANDLE job = c.job;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = c.child_std[0];
  si.StartupInfo.hStdOutput = c.child_std[1];
  si.StartupInfo.hStdError = c.child_std[2];
  if (spec.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attributes.list.get();

  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | spec.extra_creation_flags;
  // Suspended until it is surely in the job, so that it never runs outside
  // it: not for the moment in which the daemon could die, nor long enough
  // to start a process of its own that the job would not hold.
  if (job) flags |= CREATE_SUSPENDED;

  std::wstring command_line = spec.command_line;  // CreateProcessW may write to it
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(spec.application.c_str(), command_line.data(), nullptr, nullptr,
                             c.inherit->empty() ? FALSE : TRUE, flags, nullptr,
                             spec.working_dir.empty() ? nullptr : spec.working_dir.c_str(),
                             &si.StartupInfo, &pi);
  if (!ok) {
    const DWORD code = ::GetLastError();
    // A system that takes the attribute but not these bits of it refuses
    // the creation as a bad parameter.
    if (with_policy && code == ERROR_INVALID_PARAMETER) refused = code;
    return Failure{SystemErrorText(code)};
  }
  return pi;
}

// Inheritable copies of a launch's standard handles: the daemon's own
// handles stay as they are, and the copies close with this.
struct ChildStdHandles {
  ScopedKernelHandle copies[3];
  HANDLE child_std[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> inherit;  // each copy once
};

Error CopyStdHandles(const LaunchSpec& spec, ChildStdHandles& out) {
  HANDLE self = ::GetCurrentProcess();
  HANDLE sources[3] = {spec.std_input, spec.std_output, spec.std_error};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = sources[i];
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    // The same source twice (output and error) is passed once.
    bool seen = false;
    for (int j = 0; j < i; ++j) {
      if (sources[j] == h && out.child_std[j]) {
        out.child_std[i] = out.child_std[j];
        seen = true;
      }
    }
    if (seen) continue;
    // A handle that cannot be passed fails the launch: a child started
    // without it would lose its output without anyone noticing.
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(self, h, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return Failure{SystemErrorText(::GetLastError())};
    out.copies[i].reset(dup);
    out.child_std[i] = dup;
    out.inherit.push_back(dup);
  }
  return {};
}

// The suspended child `out` in `job`, then running. Joining is not taken
// on trust: a system that accepts the attribute and ignores it (Wine)
// leaves the child outside, to be assigned here; a failed assignment is
// recorded in `outside_job`, and the child runs all the same.
Error EnterJobAndRun(Launched& out, HANDLE job, HANDLE thread) {
  BOOL joined = FALSE;
  if (!::IsProcessInJob(out.process.get(), job, &joined)) joined = FALSE;
  if (!joined) {
    if (DWORD code = g_assignToJob(job, out.process.get()))
      out.outside_job = Fail("assign to job: " + SystemErrorText(code));
  }
  if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
    // A child that never runs is no child: end it and fail the launch.
    DWORD code = ::GetLastError();
    ::TerminateProcess(out.process.get(), 1);
    return Failure{SystemErrorText(code)};
  }
  return {};
}

}  // namespace

void SetJobAssignerForTesting(JobAssigner assigner) {
  g_assignToJob = assigner ? assigner : AssignToJob;
}

void SetJoinAtCreationForTesting(bool join) { g_joinAtCreation = join; }

void SetAttributeObserverForTesting(AttributeObserver observer) { g_attributeObserver = observer; }

void SetDllSearchPolicyRefusalForTesting(DWORD (*refusal)()) {
  g_policyRefusal = refusal;
  g_policyRefused = false;
}

ScopedKernelHandle OpenNullDevice(bool for_write) {
  return ScopedKernelHandle(::CreateFileW(L"NUL", for_write ? GENERIC_WRITE : GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
}

ErrorOr<Launched> LaunchProcess(const LaunchSpec& spec) {
  // CreateProcessW refuses a working folder of MAX_PATH characters or more
  // with ERROR_DIRECTORY, long-path manifest or not (a process's current
  // folder must fit MAX_PATH). Wine 8 does not refuse it: it corrupts its
  // own heap, or spins, and the daemon dies or hangs holding `lock`. The
  // system's answer, given without the call.
  if (spec.working_dir.size() >= MAX_PATH) return Failure{SystemErrorText(ERROR_DIRECTORY)};

  ChildStdHandles std;
  if (Error e = CopyStdHandles(spec, std)) return *e;

  Launched out;
  HANDLE job = nullptr;
  if (spec.in_daemon_job) {
    ErrorOr<HANDLE> got = TheDaemonJob().Get();
    if (got)
      job = *got;
    else
      out.outside_job = got.failure();
  }
  // With the DLL search policy while the system takes it. Refused, the
  // child is created again without it; the policy counts as refused only
  // when that one is created (a bad parameter may have been another).
  const Creation creation{&std.inherit, std.child_std, job};
  DWORD refused = 0;
  const bool with_policy = !g_policyRefused;
  ErrorOr<PROCESS_INFORMATION> created = Create(spec, creation, with_policy, refused);
  if (!created && refused) {
    DWORD unused = 0;
    created = Create(spec, creation, false, unused);
    if (created) PolicyRefused(refused);
  }
  if (!created) return created.failure();
  PROCESS_INFORMATION pi = *created;
  ScopedKernelHandle thread(pi.hThread);
  out.process.reset(pi.hProcess);
  out.pid = pi.dwProcessId;
  if (job) {
    if (Error e = EnterJobAndRun(out, job, thread.get())) return *e;
  }
  return out;
}

}  // namespace quorvel
