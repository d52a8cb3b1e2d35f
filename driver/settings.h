// The run's settings and the state shared with the interrupt handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/files.h"

namespace hs {

struct RunSettings {
  std::string dbase;        // the database to collect: the name given, or the file that a
                            // symbolic link of that name leads to
  std::string target_name;  // dbase followed by "~"
  bool c_flag = false;      // -c: run the sharing pass before the copy
  bool s_flag = false;      // -s: the sharing pass overwrites a word of each code segment
  bool v_flag = false;      // -v: header reports and the sharing pass's statistics
  mode_t source_mode = 0;   // st_mode of dbase before the run, put back at its end
  uid_t source_owner = 0;   // the owner and group of dbase, put back with the mode
  gid_t source_group = 0;
  // The file that the run created as target_name: whatever the run or the interrupt
  // handler does later by that name, it does only to this file. Set before
  // g_target_exists.
  FileIdentity target_id;
};

extern RunSettings g_settings;

// Not 0 while target_name is a file the run made and has not yet moved to dbase.
extern std::atomic<int> g_target_exists;

}  // namespace hs
