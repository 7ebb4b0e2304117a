#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/win32_util.h"
// clang-format off
#include <shellapi.h>
// clang-format on

namespace tarn::os {
namespace {

// The raw UTF-16 value of a variable, or nullopt when it is absent.
std::optional<std::wstring> read_variable(const std::wstring& name) {
  std::wstring buffer(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // 0 is both "absent" and "present and empty"; only the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    // Too small: length is the size needed, terminator included. Another thread may grow the
    // value before the next call, hence the loop.
    buffer.assign(length, L'\0');
  }
}

// Calls a W function of the form f(size, buffer) -> length that reports the size it needs when
// the buffer is too small, until the result fits.
template <class Call>
std::optional<std::wstring> read_sized_text(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length, L'\0');
  }
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  auto value = read_variable(to_wide(name));
  if (!value) return std::nullopt;
  return from_wide(*value);
}

bool env_present(const std::string& name) {
  return read_variable(to_wide(name)).has_value();
}

Status set_env(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str())) {
    return last_windows_error("SetEnvironmentVariableW " + name);
  }
  return {};
}

Status unset_env(const std::string& name) {
  if (!::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return last_windows_error("SetEnvironmentVariableW " + name);
  }
  return {};
}

std::vector<EnvPair> environment() {
  std::vector<EnvPair> pairs;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return pairs;
  // The block is "name=value\0" entries ending with an empty entry. Entries such as "=C:=C:\x"
  // (the per-drive directories) start with '=', which then belongs to the name.
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    size_t equals = text.find(L'=', 1);
    if (equals != std::wstring_view::npos) {
      pairs.emplace_back(from_wide_lossy(text.substr(0, equals)),
                         from_wide_lossy(text.substr(equals + 1)));
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return pairs;
}

std::optional<std::filesystem::path> current_directory() {
  auto text = read_sized_text(
      [](DWORD size, wchar_t* buffer) { return ::GetCurrentDirectoryW(size, buffer); });
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

std::filesystem::path temp_directory() {
  auto text =
      read_sized_text([](DWORD size, wchar_t* buffer) { return ::GetTempPathW(size, buffer); });
  // GetTempPathW falls back to the Windows directory itself, so it fails only when even that
  // cannot be read; the working directory is the last resort.
  return text ? std::filesystem::path(*text) : std::filesystem::path(L".");
}

uint32_t current_process_id() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

std::optional<std::string> wine_version() {
  // Wine's ntdll exports wine_get_version; Windows' does not.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  using VersionFunction = const char*(__cdecl*)();
  auto get_version = reinterpret_cast<VersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  if (get_version == nullptr) return std::nullopt;
  const char* version = get_version();
  return std::string(version != nullptr ? version : "");
}

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A truncated name fills the whole buffer; it reports no size, so grow and retry.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.assign(buffer.size() * 2, L'\0');
  }
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  // The narrow argv went through the ANSI code page; the wide command line has the real text.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(from_wide_lossy(wide[i]));
  ::LocalFree(wide);
  return args;
}

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n" on the way out.
  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
  // The lines are UTF-8; a console shows them right only with the UTF-8 code page. Without a
  // console this fails harmlessly.
  ::SetConsoleOutputCP(CP_UTF8);
}

std::optional<std::filesystem::path> fallback_home_directory() {
  return std::nullopt;
}

std::optional<std::string> user_profile_directory() {
  return get_env("USERPROFILE");
}

}  // namespace tarn::os
