#include "driver/cmdline.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/messages.h"
#include "driver/run.h"
#include "driver/settings.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/streams.h"
#include "platform/sys.h"

#ifndef HOARDSIFT_VERSION
#define HOARDSIFT_VERSION "unknown"
#endif

namespace hs {

RunSettings g_settings;
std::atomic<int> g_target_exists{0};

namespace {
constexpr char kUsage[] = "Usage: hoardsift [-c [-s]] [-v] <dbase>";
}  // namespace

bool NoteTargetFile(int file, struct stat* created) {
  return IdentifyOpenFile(file, created, &g_settings.target_id);
}

int TargetNameState() {
  return NameState(g_settings.target_name.c_str(), g_settings.target_id);
}

void StartRun(int argc, char** argv) {
  Progress("Database garbage collector version %s\n", HOARDSIFT_VERSION);
  bool have_name = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') {
      g_settings.dbase = word;
      have_name = true;
    } else if (std::strcmp(word, "-c") == 0) {
      g_settings.c_flag = true;
    } else if (std::strcmp(word, "-s") == 0) {
      g_settings.s_flag = true;
    } else if (std::strcmp(word, "-v") == 0) {
      g_settings.v_flag = true;
    } else {
      Progress("Unknown option %s\n", word);
    }
  }
  if (!have_name) FatalMessage("Usage: hoardsift [-c [-s]] [-v] <dbase>");
  if (g_settings.s_flag && !g_settings.c_flag) {
    Progress("%s\n", kUsage);
    Progress("Ignoring -s flag because -c flag is absent\n");
  }
  const std::string given = g_settings.dbase;
  struct stat st;
  if (StatRetry(given.c_str(), &st) != 0 || !FollowLinks(&g_settings.dbase)) {
    SystemErrorMessage("Can't continue: stat failed on %s", given.c_str());
  }
  // A name that is a symbolic link stays one: the file it leads to is collected, with
  // its target beside it, and from here on the run names that file.
  g_settings.target_name = g_settings.dbase + "~";
  g_settings.source_mode = st.st_mode;
  g_settings.source_owner = st.st_uid;
  g_settings.source_group = st.st_gid;
  const uint32_t links = static_cast<uint32_t>(st.st_nlink);
  if (StatRetry(g_settings.target_name.c_str(), &st) == 0) {
    SystemErrorMessage("Can't continue: %s already exists", g_settings.target_name.c_str());
  }
  if (links > 1) {
    Progress("Warning: %s has %u hard links; the other names will keep the old database\n",
             g_settings.dbase.c_str(), links);
  }
}

void OnInterrupt(int /*signal*/) {
  if (g_target_exists.load() != 0) {
    // Only the file that the run created is removed, never one put in its place.
    const int r = TargetNameState() == 1 ? g_sys.remove(g_settings.target_name.c_str()) : -1;
    g_target_exists.store(r);
    if (r != 0) {
      FatalMessage("Interrupted. Quitting. Warning: unable to remove %s",
                   g_settings.target_name.c_str());
    }
  }
  FatalMessage("Interrupted. Quitting.");
}

void OnTerminate() {
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    SystemErrorMessage("Out of memory");
  } catch (...) {
  }
  std::abort();
}

int Main(int argc, char** argv) {
  OpenStandardStreams();
  std::set_terminate(OnTerminate);
  InstallInterruptHandler(OnInterrupt);
  // Output that cannot be written is ignored, as a failing printf is: a reader of the
  // output that goes away (a closed pipe) must not end the run halfway. A write past the
  // file-size limit fails as a write to a full disk does, with its message.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  StartRun(argc, argv);
  const int status = CollectionRun();
  // An interrupt whose handler has begun ends the process itself; none may begin while
  // the program returns.
  AllowInterrupts(0);
  return status;
}

}  // namespace hs
