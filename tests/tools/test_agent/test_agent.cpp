// A small Windows service that stands in for the monitoring agent in tests. It registers with
// the service dispatcher, reports RUNNING and stops on request. Its behaviour is one word:
// the first command-line argument, else the first word of "agent-behaviour.txt" beside the
// exe, else "normal".
//   normal         runs until a stop request, then stops
//   refuse-stop    runs, but does not accept the stop control (ControlService fails)
//   start-pending  stays in START_PENDING for good
//   stop-pending   accepts a stop request, reports STOP_PENDING and never stops
//   exit-at-once   exits with code 3 before talking to the service dispatcher
//   slow-exit      stops on request, but its process ends only two seconds after it reported
//                  STOPPED
//   write-on-stop  like normal, but on a stop request first writes "WrittenAtStop": true at
//                  the head of the root object of "appsettings.json" beside the exe
//   list-on-stop   like normal, but on a stop request first writes what its folder holds then
//                  to "agent-stop-listing.txt" beside the exe: one path below the folder a
//                  line, "\" between names, a folder's with "\" at its end
#include <windows.h>

#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>

namespace {

enum class Behaviour {
  kNormal,
  kRefuseStop,
  kStartPending,
  kStopPending,
  kExitAtOnce,
  kSlowExit,
  kWriteOnStop,
  kListOnStop
};

Behaviour g_behaviour = Behaviour::kNormal;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;

Behaviour ParseBehaviour(std::wstring word) {
  for (wchar_t& c : word) c = static_cast<wchar_t>(std::towlower(c));
  if (word == L"refuse-stop") return Behaviour::kRefuseStop;
  if (word == L"start-pending") return Behaviour::kStartPending;
  if (word == L"stop-pending") return Behaviour::kStopPending;
  if (word == L"exit-at-once") return Behaviour::kExitAtOnce;
  if (word == L"slow-exit") return Behaviour::kSlowExit;
  if (word == L"write-on-stop") return Behaviour::kWriteOnStop;
  if (word == L"list-on-stop") return Behaviour::kListOnStop;
  return Behaviour::kNormal;
}

// The path of a file beside the exe, or "" when the exe's path cannot be had.
std::wstring BesideSelf(const wchar_t* name) {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"";
  const std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// The first word of the behaviour file beside the exe, or "" when there is none.
std::wstring BehaviourFileWord() {
  const std::wstring path = BesideSelf(L"agent-behaviour.txt");
  if (path.empty()) return L"";
  std::ifstream in(path.c_str());  // mingw's libstdc++ takes wide paths on Windows
  std::string word;
  in >> word;
  return std::wstring(word.begin(), word.end());
}

// What an agent may do to its configuration while it stops: adds a member at the head of the
// root object of appsettings.json.
void WriteConfigAtStop() {
  const std::wstring path = BesideSelf(L"appsettings.json");
  std::string text;
  {
    std::ifstream in(path.c_str(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t brace = text.find('{');
  if (brace == std::string::npos) return;
  text.insert(brace + 1, "\"WrittenAtStop\": true,");
  std::ofstream(path.c_str(), std::ios::binary | std::ios::trunc) << text;
}

// Appends the paths below `folder` (each after `prefix`) to `out`, links not entered.
void ListBelow(const std::wstring& folder, const std::wstring& prefix, std::wstring& out) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out += prefix + name + (isFolder ? L"\\" : L"") + L"\n";
    if (isFolder && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ListBelow(folder + L"\\" + name, prefix + name + L"\\", out);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// What the agent's folder holds when it is asked to stop, as UTF-8 lines.
void ListFolderAtStop() {
  const std::wstring listing = BesideSelf(L"agent-stop-listing.txt");
  if (listing.empty()) return;
  std::wstring text;
  ListBelow(listing.substr(0, listing.find_last_of(L'\\')), L"", text);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  std::ofstream(listing.c_str(), std::ios::binary | std::ios::trunc) << bytes;
}

void Report(DWORD state, DWORD controlsAccepted, DWORD waitHint) {
  static DWORD checkPoint = 0;
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controlsAccepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_behaviour == Behaviour::kRefuseStop) return ERROR_CALL_NOT_IMPLEMENTED;
      if (g_behaviour == Behaviour::kListOnStop) ListFolderAtStop();
      Report(SERVICE_STOP_PENDING, 0, 3000);
      // A stop-pending agent never finishes stopping.
      if (g_behaviour != Behaviour::kStopPending) SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_statusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", Handler, nullptr);
  if (g_statusHandle == nullptr) return;
  if (g_behaviour == Behaviour::kStartPending) {
    Report(SERVICE_START_PENDING, 0, 3000);
  } else {
    const DWORD accepted = g_behaviour == Behaviour::kRefuseStop ? 0 : SERVICE_ACCEPT_STOP;
    Report(SERVICE_RUNNING, accepted, 0);
  }
  WaitForSingleObject(g_stopEvent, INFINITE);
  if (g_behaviour == Behaviour::kWriteOnStop) WriteConfigAtStop();
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_behaviour = ParseBehaviour(argc > 1 ? argv[1] : BehaviourFileWord());
  if (g_behaviour == Behaviour::kExitAtOnce) return 3;
  wchar_t emptyName[] = L"";  // an own-process service may leave its name empty
  SERVICE_TABLE_ENTRYW table[] = {{emptyName, ServiceMain}, {nullptr, nullptr}};
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  // The dispatcher returns once the service has reported STOPPED; the process lingers.
  if (g_behaviour == Behaviour::kSlowExit) Sleep(2000);
  return dispatched ? 0 : 1;
}
