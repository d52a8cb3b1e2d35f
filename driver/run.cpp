#include "driver/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/messages.h"
#include "collector/copy.h"
#include "driver/cmdline.h"
#include "driver/settings.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "sharing/sharing.h"
#include "store/store.h"

namespace hs {

int CollectionRun() {
  const char* dbase = g_settings.dbase.c_str();
  const char* target_name = g_settings.target_name.c_str();

  DatabaseHeader* source = OpenMappedDatabase(dbase, OPEN_GC_SOURCE);
  if (g_settings.v_flag) PrintHeader(source);

  // The target is created once, and this file serves everything the run does to it; its
  // name is used again only for the rename, and only while it still leads to this file.
  const File target_file = CreateTargetDatabase(target_name, source);
  struct stat created;
  if (!NoteTargetFile(target_file, &created)) {
    SystemErrorMessage("Can't continue: stat failed on %s", target_name);
  }
  g_target_exists.store(1);

  MergedObjects merged;
  if (g_settings.c_flag) {
    merged =
        SharingPass([&](WordOp op) { op(GetRoot(source)); }, GetIoRecord(source),
                    ParentChain(source), GetSpace(source), g_settings.s_flag, g_settings.v_flag);
  }

  DatabaseHeader* target =
      OpenMappedDatabaseOn(target_name, target_file, OPEN_GC_TARGET | OPEN_WRITE);
  // The i area's pages go to the file as the copy is done with them.
  WriteBehind behind(target);
  CopyDatabase(source, ParentChain(source), target, &merged, &behind);
  CommitMappedDatabase(target, &behind);

  // The target's own entry is on disk before the rename gives up the old database's.
  if (!SyncFolder(g_settings.target_name)) {
    SystemErrorMessage("Unable to flush the folder of %s", target_name);
  }

  // The source's owner, group and mode are set on the file itself, before it takes the
  // source's name; what did not work is reported once the database has been replaced.
  const OwnerLeft owner_left =
      RestoreOwner(target_file, created, g_settings.source_owner, g_settings.source_group);
  const bool mode_set = g_sys.fchmod(target_file, g_settings.source_mode) == 0;
  const int mode_error = errno;

  Progress("Renaming %s to %s\n", target_name, dbase);
  CommitSpace(source, &source->i_area);
  CommitSpace(source, &source->m_area);

  // One rename replaces the old database by the new one: dbase is always either. An
  // interrupt must not remove the target meanwhile.
  AllowInterrupts(0);
  const int state = TargetNameState();
  if (state == 0) FatalMessage("%s is no longer the file this run created", target_name);
  if (state < 0 || g_sys.rename(target_name, dbase) != 0) {
    SystemErrorMessage("Unable to rename %s to %s", target_name, dbase);
  }
  g_target_exists.store(0);
  AllowInterrupts(1);
  if (!SyncFolder(g_settings.dbase)) SystemErrorMessage("Unable to flush the folder of %s", dbase);

  if (g_settings.v_flag) {
    PrintHeader(OpenMappedDatabaseOn(dbase, target_file, OPEN_GC_TARGET | OPEN_WRITE));
  }

  Progress("Resetting file permissions on %s\n", dbase);
  if (owner_left.owner) {
    Progress("Warning: couldn't reset file owner for %s (was %u, now %u)\n", dbase,
             static_cast<uint32_t>(g_settings.source_owner), static_cast<uint32_t>(created.st_uid));
  }
  if (owner_left.group) {
    Progress("Warning: couldn't reset file group for %s (was %u, now %u)\n", dbase,
             static_cast<uint32_t>(g_settings.source_group), static_cast<uint32_t>(created.st_gid));
  }
  if (!mode_set) {
    errno = mode_error;
    SystemErrorMessage("Warning: couldn't reset file permissions for %s", dbase);
  }
  return 0;
}

}  // namespace hs
