// Times the deployment's own steps on real trees, each apart, with nothing around them:
//   plan      PlanPackageFiles: the payload walked, skip rules, every destination checked for a
//             link (before the agent's stop)
//   folders   MakePackageFolders: the destination folders made (before the stop)
//   moves     MovePackageFiles into an empty folder (the agent's downtime): the folders new to
//             it go whole, one rename each
//   reset     SecureInstallFolder on the folder now holding the moved files: the owner and list
//             reset below the installation folder (before the stop). Windows skips it once the
//             folder has its list; Wine keeps no lists, so there it runs on every update, and
//             rewrites every entry (each reports entries of its own, made from the Unix mode)
//   replace   the moves of a second copy of the payload over the installed files, as an
//             update of a package with the same names does: each installed folder of nothing
//             but the package's files swapped for the new one (two renames), the files at the
//             top one rename each
// Prints one "name seconds" line each, "files N" (the files installed) and "renames N" (of the
// first moves). The payload folders are used up.
// Usage: bench_deploy PAYLOAD SECOND_PAYLOAD TARGET
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver/folder_access.h"
#include "log/setup_log.h"
#include "package/deploy.h"
#include "package/zip_extract.h"
#include "util/path.h"

namespace {

double Now() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Plans, makes the folders and moves `payload` over `target`, printing each step's time;
// `renames` is the number of files, whole folders and swapped folders moved.
bool Deploy(const std::wstring& payload, const std::wstring& target, const char* movesName,
            SetupLog& log, size_t* renames) {
  TransferPlan plan;
  double start = Now();
  if (!PlanPackageFiles(payload, target, true, true, plan, log)) return false;
  const double planned = Now();
  if (!MakePackageFolders(plan, log)) return false;
  const double made = Now();
  if (!MovePackageFiles(plan, log)) return false;
  const double moved = Now();
  std::printf("plan %.4f\nfolders %.4f\n%s %.4f\n", planned - start, made - planned, movesName,
              moved - made);
  *renames = plan.files.size() + plan.wholeFolders.size() + plan.swappedFolders.size();
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_deploy PAYLOAD SECOND_PAYLOAD TARGET\n");
    return 2;
  }
  const std::wstring target = argv[3];
  SetupLog log(JoinPath(ParentPath(target), L"bench_deploy.log"));
  size_t renames = 0;
  if (!Deploy(argv[1], target, "moves", log, &renames)) return 1;
  const size_t files = static_cast<size_t>(CountFilesRecursive(target));
  const double start = Now();
  SecureInstallFolder(target, log);
  std::printf("reset %.4f\n", Now() - start);
  size_t replaced = 0;
  if (!Deploy(argv[2], target, "replace", log, &replaced) ||
      static_cast<size_t>(CountFilesRecursive(target)) != files) {
    return 1;
  }
  std::printf("files %zu\nrenames %zu\n", files, renames);
  return 0;
}
