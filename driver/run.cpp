#include "driver/run.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/messages.h"
#include "base/retry.h"
#include "collector/copy.h"
#include "driver/settings.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "sharing/sharing.h"
#include "store/store.h"

namespace hs {
namespace {

// The folder that holds path, for flushing its entries to disk.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Forces the entries of the folder that holds path to stable storage, so that a file
// created or renamed there survives a power failure. Returns whether it worked.
bool SyncFolder(const std::string& path) {
  const File folder = OpenRetry(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return false;
  const int r = RetryOnEintr([&] { return g_sys.fsync(folder); });
  const int error = errno;
  g_sys.close(folder);
  errno = error;
  return r == 0;
}

}  // namespace

int CollectionRun() {
  const char* dbase = g_settings.dbase.c_str();
  const char* target_name = g_settings.target_name.c_str();

  DatabaseHeader* source = OpenMappedDatabase(dbase, OPEN_GC_SOURCE);
  if (g_settings.v_flag) PrintHeader(source);

  CreateTargetDatabase(target_name, source);
  g_target_exists.store(1);

  MergedObjects merged;
  if (g_settings.c_flag) {
    merged =
        SharingPass([&](WordOp op) { op(GetRoot(source)); }, GetIoRecord(source),
                    ParentChain(source), GetSpace(source), g_settings.s_flag, g_settings.v_flag);
  }

  DatabaseHeader* target = OpenMappedDatabase(target_name, OPEN_GC_TARGET | OPEN_WRITE);
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, target);
  TargetAllocation alloc;
  CopyGC([&](WordOp op) { SetRoot(target, op(GetRoot(source))); }, GetIoRecord(source),
         GetIoRecord(target), ParentChain(source), GetSpace(source), &to_space, target,
         [&](DatabaseHeader* t, int32_t n) { return alloc.AllocMutable(t, n); },
         [&](DatabaseHeader* t, int32_t n) { return alloc.AllocImmutable(t, n); }, &merged);
  CommitMappedDatabase(target);

  // The target's own entry must be on disk before the only other copy is deleted.
  if (!SyncFolder(g_settings.target_name)) {
    SystemErrorMessage("Unable to flush the folder of %s", target_name);
  }

  Progress("Renaming %s to %s\n", target_name, dbase);
  CommitSpace(source, &source->i_area);
  CommitSpace(source, &source->m_area);

  // From the delete to the end of the rename the file under target_name is the only
  // copy of the database: an interrupt must not remove it.
  AllowInterrupts(0);
  if (g_sys.remove(dbase) != 0) SystemErrorMessage("Unable to delete %s", dbase);
  if (g_sys.rename(target_name, dbase) != 0) {
    SystemErrorMessage("Unable to rename %s to %s", target_name, dbase);
  }
  g_target_exists.store(0);
  AllowInterrupts(1);
  if (!SyncFolder(g_settings.dbase)) SystemErrorMessage("Unable to flush the folder of %s", dbase);

  if (g_settings.v_flag) {
    PrintHeader(OpenMappedDatabase(dbase, OPEN_GC_TARGET | OPEN_WRITE));
  }

  Progress("Resetting file permissions on %s\n", dbase);
  if (g_sys.chmod(dbase, g_settings.source_mode) != 0) {
    SystemErrorMessage("Warning: couldn't reset file permissions for %s", dbase);
  }
  return 0;
}

}  // namespace hs
