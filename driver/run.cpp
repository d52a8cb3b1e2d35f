#include "driver/run.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "collector/copy.h"
#include "driver/interrupt.h"
#include "driver/messages.h"
#include "driver/settings.h"
#include "sharing/sharing.h"
#include "store/primitives.h"
#include "store/store.h"
#include "store/sys.h"

namespace hs {
namespace {

// The run's databases, process-wide so that the root callbacks reach them.
DatabaseHeader* g_source = nullptr;
DatabaseHeader* g_target = nullptr;

void ShareRoot(WordOp op) {
  op(GetRoot(g_source));
}

void CopyRoot(WordOp op) {
  SetRoot(g_target, op(GetRoot(g_source)));
}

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
  int r;
  do {
    r = g_sys.fsync(folder);
  } while (r != 0 && errno == EINTR);
  const int error = errno;
  g_sys.close(folder);
  errno = error;
  return r == 0;
}

}  // namespace

const SpaceDescriptor* ParentChain(DatabaseHeader* h) {
  const Addr next = GetSpace(h)->next;
  return next != 0 ? SpaceAtAddress(next) : nullptr;
}

int CollectionRun() {
  const char* dbase = g_settings.dbase.c_str();
  const char* target_name = g_settings.target_name.c_str();

  g_source = OpenMappedDatabase(dbase, OPEN_GC_SOURCE);
  if (g_settings.v_flag) PrintHeader(g_source);

  CreateTargetDatabase(target_name, g_source);
  g_target_exists.store(1);

  if (g_settings.c_flag) {
    SharingPass(ShareRoot, GetIoRecord(g_source), ParentChain(g_source), GetSpace(g_source),
                g_settings.v_flag);
  }

  g_target = OpenMappedDatabase(target_name, OPEN_GC_TARGET | OPEN_WRITE);
  SpaceDescriptor to_space;
  MakeToSpace(&to_space, g_target);
  ResetAllocation();
  CopyGC(CopyRoot, GetIoRecord(g_source), GetIoRecord(g_target), ParentChain(g_source),
         GetSpace(g_source), &to_space, g_target, AllocMutable, AllocImmutable);
  CommitMappedDatabase(g_target);
  g_target = nullptr;

  // The target's own entry must be on disk before the only other copy is deleted.
  if (!SyncFolder(g_settings.target_name)) {
    SystemErrorMessage("Unable to flush the folder of %s", target_name);
  }

  Progress("Renaming %s to %s\n", target_name, dbase);
  CommitSpace(g_source, &g_source->i_area);
  CommitSpace(g_source, &g_source->m_area);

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
    g_target = OpenMappedDatabase(dbase, OPEN_GC_TARGET | OPEN_WRITE);
    PrintHeader(g_target);
  }

  Progress("Resetting file permissions on %s\n", dbase);
  if (g_sys.chmod(dbase, g_settings.source_mode) != 0) {
    SystemErrorMessage("Warning: couldn't reset file permissions for %s", dbase);
  }
  return 0;
}

}  // namespace hs
