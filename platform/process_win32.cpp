// Windows child processes for platform/process.h: CreateProcessW of a hidden
// child (CREATE_NO_WINDOW, SW_HIDE) from a quoted UTF-16 command line, a job
// object with the kill-on-close limit, the output pipe from CreatePipe read
// with ReadFile, and the "NUL" device.
//
// Process trees. TerminateProcess ends only the process it names: a child
// that is a wrapper (a .cmd file's command interpreter) would leave the
// program it started running. So every child gets a job object of its own,
// which everything it starts joins by itself, and terminate() ends that job.
// The child is created suspended and let run only once it is in the
// broker's job and then in its own, nested inside it (the documented order:
// the outer job first), so that nothing it starts can escape either job.
// The child's own job has no limit: closing its handle ends nothing, and
// only the broker's job kills its members when it closes.
//
// Handle inheritance. A child whose standard handles are redirected must be
// created with bInheritHandles TRUE, which on its own would hand it every
// inheritable handle of the broker: the other slot's pipe write end, or a
// socket that became inheritable. The start therefore names the child's
// handles in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST, and the child receives
// those and nothing else. A child without redirected handles inherits none.
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.h"

namespace corventide::platform {

struct ChildProcess::State {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE job = nullptr;  // the child's own job: the child and what it started
  DWORD id = 0;
  bool ended = false;
  int exitStatus = -1;

  // Records the exit of a process whose handle is signalled.
  void recordExit() {
    ended = true;
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) exitStatus = static_cast<int>(code);
  }
};

namespace {

constexpr DWORD kTransferLimit = 1u << 30;  // the most one ReadFile is asked for
constexpr DWORD kWakeRetryMs = 1;

std::wstring wide(std::string_view text) {
  const std::u16string converted = utf8ToWide(text);
  return std::wstring(converted.begin(), converted.end());
}

HANDLE handleOf(FileHandle::Native native) { return reinterpret_cast<HANDLE>(native); }

// Environment variable names compare without regard to letter case.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name part of a "NAME=VALUE" entry. Entries such as "=C:=C:\dir" keep
// their leading '=' in the name.
std::wstring_view nameOf(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// A UTF-16 environment block: this process's variables with those of `spec`
// added or replaced, sorted by name as the system keeps them, each entry
// ended by a NUL and the block by a second one. Empty when this process's
// environment cannot be read.
std::vector<wchar_t> environmentBlock(const ProcessSpec& spec) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> added;
  for (const auto& [name, value] : spec.environment) added.push_back(wide(name) + L"=" + wide(value));

  wchar_t* current = ::GetEnvironmentStringsW();
  if (current == nullptr) return {};
  for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::wstring& other) {
      return sameName(nameOf(text), nameOf(other));
    });
    if (!replaced) entries.emplace_back(text);
  }
  ::FreeEnvironmentStringsW(current);
  // A variable named twice in `spec` keeps its last value.
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    const bool later = std::any_of(entries.begin(), entries.end(), [&](const std::wstring& other) {
      return sameName(nameOf(*it), nameOf(other));
    });
    if (!later) entries.push_back(*it);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     const std::wstring_view x = nameOf(a);
                     const std::wstring_view y = nameOf(b);
                     return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                                   static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
                   });

  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A process-thread attribute list that names the only handles a child may
// inherit; deleted with its owner.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  ~InheritedHandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  // Prepares the list for `handles`, which must outlive the child's
  // creation. False on failure, with the error in GetLastError.
  bool prepare(const std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    // The first call only reports the size the list needs.
    if (::InitializeProcThreadAttributeList(nullptr, 1, 0, &size) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return false;
    }
    storage_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    initialized_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       const_cast<HANDLE*>(handles.data()),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<std::uint64_t> storage_;  // 8-byte aligned, as the list needs
  bool initialized_ = false;
};

SpawnResult failure(DWORD code) {
  SpawnResult result;
  result.errorCode = code;
  return result;
}

// The longest command line CreateProcessW takes, in UTF-16 units with its
// terminating NUL. Under Wine a longer one is cut silently.
constexpr std::size_t kCommandLineUnits = 32767;
// The longest path the system works with, in UTF-16 units.
constexpr DWORD kLongestPathUnits = 32767;
// How long an abandoned, suspended child is waited for once terminated.
constexpr DWORD kAbandonWaitMs = 5000;

// Whether `directory` can be a child's current directory: ERROR_SUCCESS, or
// the code of the failure. The system stores a current directory as a full
// path that ends in a backslash (one is added when it lacks one) in at most
// MAX_PATH units, terminating NUL included, and refuses a longer one; under
// Wine a full path just past that limit corrupts the creating process's
// heap, also when it comes from a short relative text. An empty text is
// left to CreateProcessW, which refuses it.
DWORD directoryFault(const std::wstring& directory) {
  if (directory.empty()) return ERROR_SUCCESS;
  std::wstring full(kLongestPathUnits, L'\0');
  const DWORD length = ::GetFullPathNameW(directory.c_str(), kLongestPathUnits, full.data(), nullptr);
  if (length == 0) return ::GetLastError();
  if (length >= kLongestPathUnits) return ERROR_FILENAME_EXCED_RANGE;
  const std::size_t stored = length + (full[length - 1] == L'\\' ? 0 : 1) + 1;
  return stored > MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS;
}

// Ends a child that has not run yet, and releases it and its own job.
void abandonChild(const PROCESS_INFORMATION& created, HANDLE ownJob) {
  if (::TerminateProcess(created.hProcess, 1)) {
    ::WaitForSingleObject(created.hProcess, kAbandonWaitMs);
  }
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  ::CloseHandle(ownJob);
}

// Starts the child of `spec`: created suspended, placed in `outerJob` (when
// given) and then in a new job of its own, then let run.
SpawnResult startChild(const ProcessSpec& spec, HANDLE outerJob) {
  std::u16string line =
      windowsCommandLine(spec.executable, spec.arguments, spec.trailingArguments);
  if (line.size() + 1 > kCommandLineUnits) return failure(ERROR_FILENAME_EXCED_RANGE);
  // CreateProcessW may write into the command line: a private, NUL-ended copy.
  std::vector<wchar_t> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');

  // None keeps this process's directory (NULL); a text, empty or not, is
  // passed as it stands.
  const std::wstring directory = spec.workingDirectory ? wide(*spec.workingDirectory) : L"";
  if (const DWORD fault = directoryFault(directory); fault != ERROR_SUCCESS) return failure(fault);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  BOOL inheritHandles = FALSE;

  const bool redirected =
      spec.standardInput != FileHandle::kInvalid && spec.standardOutput != FileHandle::kInvalid;
  std::vector<HANDLE> inherited;
  InheritedHandleList handleList;
  if (redirected) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handleOf(spec.standardInput);
    startup.StartupInfo.hStdOutput = handleOf(spec.standardOutput);
    startup.StartupInfo.hStdError = handleOf(spec.standardOutput);
    inherited.push_back(handleOf(spec.standardInput));
    if (spec.standardOutput != spec.standardInput) inherited.push_back(handleOf(spec.standardOutput));
    if (!handleList.prepare(inherited)) return failure(::GetLastError());
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = handleList.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inheritHandles = TRUE;
  }

  std::vector<wchar_t> environment;
  if (!spec.environment.empty()) {
    environment = environmentBlock(spec);
    if (environment.empty()) return failure(::GetLastError());
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }

  HANDLE ownJob = ::CreateJobObjectW(nullptr, nullptr);
  if (ownJob == nullptr) return failure(::GetLastError());

  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles, flags,
                        environment.empty() ? nullptr : environment.data(),
                        spec.workingDirectory ? directory.c_str() : nullptr, &startup.StartupInfo,
                        &created)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(ownJob);
    return failure(code);
  }
  if ((outerJob != nullptr && !::AssignProcessToJobObject(outerJob, created.hProcess)) ||
      !::AssignProcessToJobObject(ownJob, created.hProcess)) {
    SpawnResult result = failure(::GetLastError());
    result.jobAssignmentFailed = true;
    abandonChild(created, ownJob);
    return result;
  }
  if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
    SpawnResult result = failure(::GetLastError());
    abandonChild(created, ownJob);
    return result;
  }
  SpawnResult result;
  auto state = std::make_unique<ChildProcess::State>();
  state->process = created.hProcess;
  state->thread = created.hThread;
  state->job = ownJob;
  state->id = created.dwProcessId;
  result.process = std::make_unique<ChildProcess>(std::move(state));
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  // Only the broker's handles go; the child runs on if it still runs (its
  // own job has no limit that closing it would set off).
  if (state_->thread != nullptr) ::CloseHandle(state_->thread);
  if (state_->process != nullptr) ::CloseHandle(state_->process);
  if (state_->job != nullptr) ::CloseHandle(state_->job);
}

std::uint32_t ChildProcess::processId() const { return state_->id; }

int ChildProcess::exitStatus() const { return state_->exitStatus; }

bool ChildProcess::running() {
  if (state_->ended) return false;
  const DWORD result = ::WaitForSingleObject(state_->process, 0);
  if (result == WAIT_TIMEOUT) return true;
  if (result == WAIT_OBJECT_0) state_->recordExit();
  return false;
}

void ChildProcess::terminate() {
  if (!running()) return;
  // Should the job refuse, the child itself still ends.
  if (!::TerminateJobObject(state_->job, 1)) ::TerminateProcess(state_->process, 1);
}

bool ChildProcess::waitForExit(int milliseconds) {
  if (state_->ended) return true;
  const DWORD limit = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  if (::WaitForSingleObject(state_->process, limit) != WAIT_OBJECT_0) return false;
  state_->recordExit();
  return true;
}

// ---------------------------------------------------------------------------
// Job

struct Job::State {
  // Held across a whole spawn, so that close() cannot close the job between
  // a child's creation and its assignment.
  std::mutex mutex;
  HANDLE job = nullptr;  // null once closed
};

Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}

Job::~Job() { close(); }

std::unique_ptr<Job> Job::create() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  // All zero but the one limit: members die when the last handle to the job
  // closes, that is when the broker closes it or ends, however it ends.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->job = job;
  return std::unique_ptr<Job>(new Job(std::move(state)));
}

SpawnResult Job::spawn(const ProcessSpec& spec) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->job == nullptr) return failure(ERROR_CANCELLED);
  return startChild(spec, state_->job);
}

void Job::close() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->job == nullptr) return;
  ::CloseHandle(state_->job);
  state_->job = nullptr;
}

SpawnResult spawnProcess(const ProcessSpec& spec) { return startChild(spec, nullptr); }

// ---------------------------------------------------------------------------
// PipeReader

struct PipeReader::State {
  HANDLE read = nullptr;
  // wake() sets `woken`, then cancels the read for as long as `reading` is
  // set. Both are sequentially consistent: either the reader sees `woken`
  // before it starts ReadFile, or wake() sees `reading` and cancels until
  // the read has returned.
  std::atomic<bool> woken{false};
  std::atomic<bool> reading{false};

  ~State() {
    if (read != nullptr) ::CloseHandle(read);
  }
};

PipeReader::PipeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeReader::~PipeReader() = default;

std::unique_ptr<PipeReader> PipeReader::create(FileHandle& writeEnd, std::uint32_t* errorCode) {
  writeEnd.close();
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, 0)) {
    if (errorCode) *errorCode = ::GetLastError();
    return nullptr;
  }
  // Only the write end is for a child. Should this fail, the read end still
  // reaches no child: every start names its inherited handles in a list.
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  auto state = std::make_unique<State>();
  state->read = read;
  writeEnd = FileHandle(reinterpret_cast<FileHandle::Native>(write));
  return std::unique_ptr<PipeReader>(new PipeReader(std::move(state)));
}

std::int64_t PipeReader::read(char* buffer, std::size_t size) {
  State& state = *state_;
  state.reading.store(true);
  if (state.woken.load()) {
    state.reading.store(false);
    return 0;
  }
  DWORD count = 0;
  const BOOL ok = ::ReadFile(state.read, buffer, static_cast<DWORD>(std::min<std::size_t>(size, kTransferLimit)),
                             &count, nullptr);
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  state.reading.store(false);
  if (ok) return count;  // bytes that arrived before the wake are handed out
  // A broken pipe is the end: every holder of the write end has closed it.
  // A cancelled read is the wake.
  if (error == ERROR_BROKEN_PIPE) return 0;
  if (error == ERROR_OPERATION_ABORTED && state.woken.load()) return 0;
  return -1;
}

void PipeReader::wake() {
  State& state = *state_;
  state.woken.store(true);
  // A reader that has announced its read may not have entered ReadFile yet:
  // cancel again until it has returned.
  while (state.reading.load()) {
    ::CancelIoEx(state.read, nullptr);
    if (!state.reading.load()) break;
    ::Sleep(kWakeRetryMs);
  }
}

// ---------------------------------------------------------------------------

FileHandle openNullDevice(std::uint32_t& errorCode) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  HANDLE device = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &attributes, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    errorCode = ::GetLastError();
    return FileHandle();
  }
  return FileHandle(reinterpret_cast<FileHandle::Native>(device));
}

}  // namespace corventide::platform
