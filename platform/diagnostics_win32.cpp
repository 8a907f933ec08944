// Windows process inspection for platform/diagnostics.h: the process table
// from a tool-help snapshot, a process's arguments and working directory
// from the process parameters in its environment block (read through
// NtQueryInformationProcess and ReadProcessMemory), and a held handle found
// by duplicating the value out of the other process and comparing objects; a
// copy of the program started through spawnProcess with this process's
// standard handles.
#include "platform/diagnostics.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/unicode.h"

namespace corventide::platform {

namespace {

namespace fs = std::filesystem;

// Closes a handle at the end of its scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

template <typename Visit>
void forEachProcess(Visit visit) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    visit(entry);
  }
}

// The creation time of process `id` in FILETIME units; 0 when unknown.
std::uint64_t creationTime(std::uint32_t id) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!process.valid() || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return 0;
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string wideToText(const wchar_t* text, std::size_t length) {
  return wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// Reads `size` bytes at `address` of `process`.
bool readMemory(HANDLE process, const void* address, void* into, std::size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, address, into, size, &read) && read == size;
}

// The text of a UNICODE_STRING that lives in `process`.
bool readRemoteString(HANDLE process, const UNICODE_STRING& remote, std::wstring& text) {
  text.assign(remote.Length / sizeof(wchar_t), L'\0');
  return remote.Length == 0 || readMemory(process, remote.Buffer, text.data(), remote.Length);
}

// The process parameters of `process` (a copy), found through its PEB.
bool readParameters(HANDLE process, RTL_USER_PROCESS_PARAMETERS& parameters) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length) !=
          0 ||
      basic.PebBaseAddress == nullptr) {
    return false;
  }
  PEB peb{};
  return readMemory(process, basic.PebBaseAddress, &peb, sizeof peb) &&
         peb.ProcessParameters != nullptr &&
         readMemory(process, peb.ProcessParameters, &parameters, sizeof parameters);
}

// The current directory sits in the part of the parameters that the public
// declaration leaves unnamed: after the console handle, the console flags and
// the three standard handles, as a UNICODE_STRING followed by its handle.
constexpr std::size_t kCurrentDirectoryOffset =
    offsetof(RTL_USER_PROCESS_PARAMETERS, Reserved2) + 5 * sizeof(PVOID);

HANDLE asHandle(FileHandle::Native native) { return reinterpret_cast<HANDLE>(native); }

FileHandle::Native standardHandle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return FileHandle::kInvalid;
  return reinterpret_cast<FileHandle::Native>(handle);
}

}  // namespace

bool processAlive(std::uint32_t id) {
  ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool killProcess(std::uint32_t id) {
  ScopedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
  return process.valid() && TerminateProcess(process.get(), 1);
}

int killedExitStatus() { return 1; }

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> processes;
  forEachProcess([&](const PROCESSENTRY32W& entry) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  });
  return processes;
}

std::vector<std::uint32_t> childProcesses(std::uint32_t parent) {
  // A parent id is not cleared when the parent ends, and ids are reused: a
  // child of `parent` is one that names it and was created after it.
  const std::uint64_t parentCreated = creationTime(parent);
  std::vector<std::uint32_t> children;
  forEachProcess([&](const PROCESSENTRY32W& entry) {
    if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) return;
    if (parentCreated != 0 && creationTime(entry.th32ProcessID) < parentCreated) return;
    children.push_back(entry.th32ProcessID);
  });
  return children;
}

std::vector<std::string> processArguments(std::uint32_t id) {
  std::vector<std::string> arguments;
  ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id));
  RTL_USER_PROCESS_PARAMETERS parameters{};
  std::wstring commandLine;
  if (!process.valid() || !readParameters(process.get(), parameters) ||
      !readRemoteString(process.get(), parameters.CommandLine, commandLine)) {
    return arguments;
  }
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(commandLine.c_str(), &count);
  if (split == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(wideToText(split[i], std::wcslen(split[i])));
  LocalFree(split);
  return arguments;
}

fs::path processWorkingDirectory(std::uint32_t id) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id));
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!process.valid() || !readParameters(process.get(), parameters)) return {};
  UNICODE_STRING remote{};
  std::memcpy(&remote, reinterpret_cast<const char*>(&parameters) + kCurrentDirectoryOffset,
              sizeof remote);
  std::wstring directory;
  if (!readRemoteString(process.get(), remote, directory)) return {};
  // Kept with a closing backslash, except that a drive's root keeps it.
  if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
  return fs::path(directory);
}

bool processHoldsHandle(std::uint32_t id, FileHandle::Native handle) {
  ScopedHandle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, id));
  if (!process.valid()) return false;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process.get(), asHandle(handle), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return false;  // nothing at that value in the other process
  }
  ScopedHandle held(copy);
  // CompareObjectHandles (kernelbase) has no import library in every
  // toolchain: looked up once.
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const Compare compare = [] {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    FARPROC found = kernelbase ? GetProcAddress(kernelbase, "CompareObjectHandles") : nullptr;
    return reinterpret_cast<Compare>(reinterpret_cast<void*>(found));
  }();
  return compare != nullptr && compare(held.get(), asHandle(handle)) != FALSE;
}

bool setLastWriteTime(const fs::path& path, std::int64_t time100ns) {
  // FILETIME counts 100 ns units from 1601; a directory opens only with
  // backup semantics.
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  ScopedHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return false;
  const std::uint64_t units = static_cast<std::uint64_t>(time100ns + kFrom1601To1970);
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(units >> 32);
  return SetFileTime(file.get(), nullptr, &time, &time) != FALSE;
}

int openHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    return static_cast<int>(count);
  }
  // Some systems report no count (a process always holds handles): the
  // system-wide handle table, this process's entries.
  constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(SystemHandleInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) return -1;
    const auto* table = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(buffer.data());
    const SYSTEM_HANDLE_ENTRY* entries = table->Handle;
    const DWORD self = GetCurrentProcessId();
    int own = 0;
    for (ULONG i = 0; i < table->Count; ++i) own += entries[i].OwnerPid == self ? 1 : 0;
    return own > 0 ? own : -1;
  }
}

bool shutdownSending(SocketHandle socket) {
  return shutdown(static_cast<SOCKET>(socket), SD_SEND) == 0;
}

FileHandle::Native standardInputHandle() { return standardHandle(STD_INPUT_HANDLE); }
FileHandle::Native standardOutputHandle() { return standardHandle(STD_OUTPUT_HANDLE); }
FileHandle::Native standardErrorHandle() { return standardHandle(STD_ERROR_HANDLE); }

std::int64_t readStandardInput(char* buffer, std::size_t size) {
  DWORD count = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, wanted, &count, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return count;
}

std::vector<std::string> currentProcessArguments() { return commandLineArguments(0, nullptr); }

bool handleInheritable(FileHandle::Native handle) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

std::uint32_t startCopyOfThisProgram(const std::vector<std::string>& arguments) {
  ProcessSpec spec;
  spec.executable = pathToUtf8(executablePath());
  if (spec.executable.empty()) return 0;
  spec.arguments = arguments;
  // The program's own standard handles are handed on as they are.
  spec.standardInput = standardInputHandle();
  spec.standardOutput = standardOutputHandle();
  SpawnResult started = spawnProcess(spec);
  return started.process ? started.process->processId() : 0;
}

bool transientStartFailure(std::uint32_t errorCode) { return errorCode == ERROR_INTERNAL_ERROR; }

bool terminationRequestsExist() { return false; }

void prepareForTerminationRequests(bool) {}

void waitForTerminationRequest(std::chrono::steady_clock::time_point deadline, bool) {
  std::this_thread::sleep_until(deadline);
}

}  // namespace corventide::platform
