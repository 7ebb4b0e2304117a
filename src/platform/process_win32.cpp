// clang-format off
#include "platform/win32_util.h"
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win_command_line.h"

namespace tarn::os {
namespace {

// Query-limited access is granted for nearly every process of the same user; it is all that a
// liveness test needs.
constexpr DWORD kQueryLimitedInformation = PROCESS_QUERY_LIMITED_INFORMATION;
static_assert(kQueryLimitedInformation == 0x1000);

// GetExitCodeProcess reports this for a process that has not ended; a child that chose it as
// its exit code cannot be told apart, so it is reported as -1.
constexpr DWORD kStillActive = STILL_ACTIVE;
constexpr int kStillActiveStatus = -1;

constexpr DWORD kAttributeCount = 1;
constexpr DWORD kReadChunk = 4096;

// The record sizes CreateProcessW is told: the extended record when a handle list travels with
// it, the plain one otherwise.
constexpr DWORD kExtendedStartupInfoSize = sizeof(STARTUPINFOEXW);
constexpr DWORD kPlainStartupInfoSize = sizeof(STARTUPINFOW);
static_assert(kExtendedStartupInfoSize == 112 && kPlainStartupInfoSize == 104,
              "64-bit record layout");

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// A process-thread attribute list holding the handle-list attribute: with it, a child inherits
// exactly the listed handles, not every inheritable handle this process happens to have.
class HandleListAttribute {
 public:
  ~HandleListAttribute() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  // Returns the error text to report, or "" on success. An empty list leaves the attribute out.
  std::string init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, kAttributeCount, 0, &size);
    if (size == 0) return "InitializeProcThreadAttributeList size probe failed";
    buffer_.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(list(), kAttributeCount, 0, &size)) {
      return "InitializeProcThreadAttributeList init failed";
    }
    initialized_ = true;
    if (!handles_.empty() &&
        !::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return "UpdateProcThreadAttribute failed";
    }
    return "";
  }

  bool has_handles() const { return !handles_.empty(); }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points into it
  std::vector<unsigned char> buffer_;
  bool initialized_ = false;
};

// The handles in order without repeats: CreateProcessW refuses a handle list that names one
// handle twice, as happens when standard output and error are the same pipe or console.
std::vector<HANDLE> distinct_usable(std::initializer_list<HANDLE> handles) {
  std::vector<HANDLE> result;
  for (HANDLE handle : handles) {
    if (!usable(handle)) continue;
    if (std::find(result.begin(), result.end(), handle) == result.end()) result.push_back(handle);
  }
  return result;
}

// The start-up record that hands a child its three standard streams. The extended record, with
// the handle list, goes only when the list holds a handle.
STARTUPINFOEXW startup_record(HandleListAttribute& attribute, HANDLE input, HANDLE output,
                              HANDLE error) {
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb =
      attribute.has_handles() ? kExtendedStartupInfoSize : kPlainStartupInfoSize;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = usable(input) ? input : nullptr;
  startup.StartupInfo.hStdOutput = usable(output) ? output : nullptr;
  startup.StartupInfo.hStdError = usable(error) ? error : nullptr;
  if (attribute.has_handles()) startup.lpAttributeList = attribute.list();
  return startup;
}

int exit_status_of(DWORD code) {
  if (code == kStillActive) return kStillActiveStatus;
  return static_cast<int>(code);  // codes from 2^31 up come out negative, as on Windows
}

// Waits for the child, reads its exit code (0 when that fails) and closes its handles.
int wait_and_close(PROCESS_INFORMATION* info) {
  ::WaitForSingleObject(info->hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(info->hProcess, &code)) code = 0;
  ::CloseHandle(info->hProcess);
  ::CloseHandle(info->hThread);
  return exit_status_of(code);
}

// The full path of program found in the directories of PATH, trying ".exe" when the name has no
// extension. Only PATH is searched: not the working directory, whose contents a checkout
// controls.
std::optional<std::wstring> find_on_search_path(const std::string& program) {
  auto search_path = get_env("PATH");
  if (!search_path) return std::nullopt;
  std::wstring directories = to_wide(*search_path);
  std::wstring name = to_wide(program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::SearchPathW(directories.c_str(), name.c_str(), L".exe",
                                 static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < found.size()) {
      found.resize(length);
      return found;
    }
    found.assign(length, L'\0');
  }
}

// An inheritable handle on a file (or the null device) for one of a child's standard streams.
// It reaches only the child it is listed for: every start passes a handle list.
UniqueHandle open_for_child(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  return UniqueHandle(::CreateFileW(path.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inheritable, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueHandle open_null_device(DWORD access) {
  return open_for_child(L"NUL", access, OPEN_EXISTING);
}

}  // namespace

const char* executable_suffix() {
  return ".exe";
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    const wchar_t* name = entry.szExeFile;
    size_t length = 0;
    while (length < MAX_PATH && name[length] != L'\0') ++length;
    entries.push_back(ProcessEntry{static_cast<uint32_t>(entry.th32ProcessID),
                                   static_cast<uint32_t>(entry.th32ParentProcessID),
                                   from_wide_lossy(std::wstring_view(name, length))});
  }
  return entries;
}

bool process_alive(uint32_t pid) {
  UniqueHandle process(::OpenProcess(kQueryLimitedInformation, FALSE, pid));
  if (!process.valid()) return false;
  // An ended process stays openable while anyone still holds a handle to it (and, under Wine,
  // for a moment after the last one closes); its exit code tells it apart from a running one.
  DWORD code = kStillActive;
  return !::GetExitCodeProcess(process.get(), &code) || code == kStillActive;
}

Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const std::vector<EnvPair>& env) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  // The child shares our standard streams, so they must be inheritable; they stay so afterwards.
  for (HANDLE handle : {input, output, error}) {
    if (usable(handle)) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  HandleListAttribute attribute;
  if (std::string failure = attribute.init(distinct_usable({input, output, error}));
      !failure.empty()) {
    return make_error(failure);
  }

  STARTUPINFOEXW startup = startup_record(attribute, input, output, error);

  std::u16string command_line = build_command_line(path_text(exe), args);
  std::optional<std::u16string> environment = build_environment_block(env);

  // Breaking away from our job keeps the child alive when a host kills the job we run in; the
  // child still shares our console (no new console, no new process group).
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (attribute.has_handles()) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION info = {};
  auto create = [&](DWORD creation_flags) {
    return ::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr,
                            nullptr, TRUE, creation_flags,
                            environment ? environment->data() : nullptr, nullptr,
                            &startup.StartupInfo, &info);
  };
  BOOL created = create(flags);
  DWORD code = created ? ERROR_SUCCESS : ::GetLastError();
  // A job that forbids breakaway refuses the flag with "access denied"; stay in it then.
  if (!created && code == ERROR_ACCESS_DENIED) {
    created = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    code = created ? ERROR_SUCCESS : ::GetLastError();
  }
  if (!created) return make_error("CreateProcessW failed (err=" + std::to_string(code) + ")");
  return wait_and_close(&info);
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
  auto executable = find_on_search_path(program);
  if (!executable) return windows_error(ERROR_FILE_NOT_FOUND, "spawn " + program);

  // Both pipe ends start non-inheritable; only the child's end is made inheritable, and the
  // handle list keeps it from reaching any other child started meanwhile.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return last_windows_error("CreatePipe");
  UniqueHandle output_reader(read_end);
  UniqueHandle output_writer(write_end);
  if (!::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return last_windows_error("SetHandleInformation");
  }
  UniqueHandle null_input = open_null_device(GENERIC_READ);
  UniqueHandle null_error = open_null_device(GENERIC_WRITE);
  if (!null_input.valid() || !null_error.valid()) return last_windows_error("open NUL");

  HandleListAttribute attribute;
  if (std::string failure =
          attribute.init(distinct_usable({null_input.get(), write_end, null_error.get()}));
      !failure.empty()) {
    return make_error(failure, "spawn " + program);
  }
  STARTUPINFOEXW startup = startup_record(attribute, null_input.get(), write_end, null_error.get());

  std::u16string command_line = build_command_line(program, args);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(executable->c_str(), reinterpret_cast<wchar_t*>(command_line.data()),
                        nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return last_windows_error("spawn " + program);
  }
  // Our copies go now, so that the pipe reports its end once the child (the only other writer)
  // has exited.
  output_writer.reset();
  null_input.reset();
  null_error.reset();

  CapturedRun run;
  char chunk[kReadChunk];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(output_reader.get(), chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    run.standard_output.append(chunk, n);
  }
  run.exit_code = wait_and_close(&info);
  return run;
}

// --- Child ------------------------------------------------------------------------------------

namespace {

// The exit code given to a child that is killed; Windows has no signal number to report.
constexpr UINT kKilledExitCode = 1;

HANDLE process_of(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void Child::release() {
  if (handle_ == -1) return;
  if (!status_) kill();
  ::CloseHandle(process_of(handle_));
  handle_ = -1;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || handle_ == -1) return status_;
  DWORD wait_ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  if (::WaitForSingleObject(process_of(handle_), wait_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_of(handle_), &code)) code = 0;
  status_ = exit_status_of(code);
  return status_;
}

// Windows delivers console interrupts to process groups, and Ctrl-C only to all processes of the
// console at once; the child runs in a group of its own (see start_child), so it gets Ctrl-Break,
// which console programs handle as an interrupt too. There is no separate polite termination
// request for console programs, so terminate() sends the same.
Status Child::interrupt() {
  if (status_ || handle_ == -1 || !::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) {
    return make_error("cannot interrupt", std::to_string(pid_));
  }
  return {};
}

Status Child::terminate() {
  if (status_ || handle_ == -1 || !::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) {
    return make_error("cannot terminate", std::to_string(pid_));
  }
  return {};
}

void Child::kill() {
  if (status_ || handle_ == -1) return;
  ::TerminateProcess(process_of(handle_), kKilledExitCode);
  ::WaitForSingleObject(process_of(handle_), INFINITE);
  DWORD code = kKilledExitCode;
  if (!::GetExitCodeProcess(process_of(handle_), &code)) code = kKilledExitCode;
  status_ = exit_status_of(code);
}

Result<Child> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const ChildOptions& options) {
  const std::string context = "spawn " + path_text(exe);
  auto stream = [](const std::optional<std::filesystem::path>& file, DWORD access,
                   DWORD disposition) {
    return file ? open_for_child(file->native(), access, disposition) : open_null_device(access);
  };
  UniqueHandle input = stream(options.stdin_file, GENERIC_READ, OPEN_EXISTING);
  if (!input.valid()) return last_windows_error(context + " (standard input)");
  UniqueHandle output = stream(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
  if (!output.valid()) return last_windows_error(context + " (standard output)");
  UniqueHandle error_file;
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (options.inherit_stderr) {
    if (usable(error)) ::SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  } else {
    error_file = stream(options.stderr_file, GENERIC_WRITE, CREATE_ALWAYS);
    if (!error_file.valid()) return last_windows_error(context + " (standard error)");
    error = error_file.get();
  }

  HandleListAttribute attribute;
  if (std::string failure = attribute.init(distinct_usable({input.get(), output.get(), error}));
      !failure.empty()) {
    return make_error(failure, context);
  }
  STARTUPINFOEXW startup = startup_record(attribute, input.get(), output.get(), error);

  std::u16string command_line = build_command_line(path_text(exe), args);
  std::optional<std::u16string> environment;
  if (options.environment) {
    environment = build_environment_block(*options.environment);
    // An empty block has just its final terminator pair; nullopt would mean "inherit".
    if (!environment) environment = std::u16string(2, u'\0');
  }
  std::wstring directory = options.working_directory ? options.working_directory->native() : L"";

  // A process group of its own, so that interrupt() can address the child alone.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                        TRUE, flags, environment ? environment->data() : nullptr,
                        options.working_directory ? directory.c_str() : nullptr,
                        &startup.StartupInfo, &info)) {
    return last_windows_error(context);
  }
  ::CloseHandle(info.hThread);
  return Child::from_native(static_cast<uint32_t>(info.dwProcessId),
                            reinterpret_cast<intptr_t>(info.hProcess));
}

}  // namespace tarn::os
