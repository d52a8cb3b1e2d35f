/*
 * Carries a run through the point where results take the place of the old databases, so that a
 * crash there can be made good later. WriteJournal stores the list of renames and makes it
 * durable; FinishRenames carries them out, flushes the folders and deletes the list last. On
 * recovery the list comes back through ReadJournal, which accepts only the exact form that
 * WriteJournal produces, and FinishRenames tells finished renames from pending ones by looking at
 * the files themselves. The file being written is also entered in g_made, which the interrupt
 * handler shares.
 */
#include "family/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "base/messages.h"
#include "base/retry.h"
#include "family/collect.h"
#include "family/messages.h"
#include "platform/primitives.h"
#include "platform/sys.h"
#include "store/format.h"

namespace hs::family {
namespace {

constexpr char kFirstLine[] = "hoardsift-family journal";

// Keeps a name in one field of a line that ReadJournal splits at blanks: "/db/my file~" becomes
// "/db/my\sfile~". The backslash itself is doubled so that Unescape can tell a written "\s" from a
// name that holds those two characters.
std::string Escape(const std::string& name) {
  std::string out;
  for (const char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash that ends the text has none, and
    // the name is refused.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *name += '\\';
        break;
      case 's':
        *name += ' ';
        break;
      case 't':
        *name += '\t';
        break;
      case 'r':
        *name += '\r';
        break;
      case 'n':
        *name += '\n';
        break;
      // Escape writes no other sequence, so this text did not come from it.
      default:
        return false;
    }
  }
  return !name->empty();
}

[[noreturn]] void NotAJournal(const std::string& journal) {
  FatalMessage("%s is not a journal of hoardsift-family", journal.c_str());
}

// The creation time recorded in the database file at path; false when it has none.
bool CreatedDate(const std::string& path, int32_t* created) {
  const File file = OpenRetry(path.c_str(), O_RDONLY | kNoWaiting);
  if (file < 0) return false;
  DatabaseHeader h;
  const int64_t got = ReadUpTo(file, &h, sizeof h);
  g_sys.close(file);
  // A file shorter than a header, or one without the magic, has no creation time to compare.
  if (got != static_cast<int64_t>(sizeof h) || std::memcmp(h.magic, kMagic, 4) != 0) return false;
  *created = h.created_date;
  return true;
}

// Whether the file that name is (itself, not what a link there leads to) is the result r.
bool IsResult(const std::string& name, const Rename& r) {
  struct stat st;
  if (RetryOnEintr([&] { return g_sys.lstat(name.c_str(), &st); }) != 0) return false;
  int32_t created = 0;
  // A rename keeps the inode, so the same test serves the result under its old name and its new
  // one. The creation time is compared as well because a file system can give the inode number of
  // a deleted file to a new one.
  return S_ISREG(st.st_mode) && st.st_ino == r.inode && CreatedDate(name, &created) &&
         created == r.created;
}

bool Exists(const std::string& name) {
  struct stat st;
  return RetryOnEintr([&] { return g_sys.lstat(name.c_str(), &st); }) == 0;
}

}  // namespace

std::string JournalName(const std::string& top_file) {
  return top_file + ".family";
}

void WriteJournal(const std::string& journal, const std::vector<Rename>& renames) {
  std::string text = std::string(kFirstLine) + "\n";
  for (const Rename& r : renames) {
    text += "rename " + Escape(r.from) + " " + Escape(r.to) + " " + std::to_string(r.created) +
            " " + std::to_string(static_cast<unsigned long long>(r.inode)) + "\n";
  }
  text += "end\n";
  const std::string part = journal + "~";
  const char* name = part.c_str();
  // O_EXCL makes the creation fail if the name is taken, so nothing already there is overwritten.
  const File file = OpenRetry(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (file < 0) SystemErrorMessage("Unable to create %s", name);
  struct stat st;
  FileIdentity id;
  if (!IdentifyOpenFile(file, &st, &id))
    SystemErrorMessage("Can't continue: stat failed on %s", name);
  // From here until the rename below, an interrupt must find the unfinished journal in the list to
  // remove it. The caller must hold interrupts off while the list changes.
  g_made.files.emplace_back(part, id);
  WriteExact(name, file, text.data(), static_cast<int32_t>(text.size()));
  // The content must reach the disk before the rename does; otherwise a crash could leave the
  // journal's name on a file with missing text.
  if (RetryOnEintr([&] { return g_sys.fsync(file); }) != 0) {
    SystemErrorMessage("Write %s:%d failed", name, static_cast<int32_t>(text.size()));
  }
  CloseFile(file, name, "(closing the journal)");
  if (g_sys.rename(name, journal.c_str()) != 0) {
    SystemErrorMessage("Unable to rename %s to %s", name, journal.c_str());
  }
  // The temporary name is gone after the rename. This drops the right entry because the journal's
  // was the last one added.
  g_made.files.pop_back();
  if (!SyncFolder(journal)) SystemErrorMessage("Unable to flush the folder of %s", journal.c_str());
}

std::vector<Rename> ReadJournal(const std::string& journal) {
  const File file = OpenRetry(journal.c_str(), O_RDONLY | O_NOFOLLOW | kNoWaiting);
  if (file < 0) SystemErrorMessage("Unable to open %s", journal.c_str());
  // The journal names files to rename: one that another user could have put in a folder
  // they may write is not followed.
  struct stat st;
  if (RetryOnEintr([&] { return g_sys.fstat(file, &st); }) != 0)
    SystemErrorMessage("Can't continue: stat failed on %s", journal.c_str());
  if (!S_ISREG(st.st_mode)) NotAJournal(journal);
  if (st.st_uid != geteuid()) {
    FatalMessage(
        "Can't finish %s: it belongs to another user (uid %u); remove it if no run of "
        "yours left it",
        journal.c_str(), static_cast<unsigned>(st.st_uid));
  }
  std::string text;
  char buffer[4096];
  // A block that is not full marks the end of the file. A journal of exactly 4096 bytes takes a
  // second read, which returns 0. The size is tested after each full block, so a huge file is
  // refused soon after 16 MiB instead of being read whole.
  for (;;) {
    const int64_t got = ReadUpTo(file, buffer, sizeof buffer);
    if (got < 0) SystemErrorMessage("Unable to read %s", journal.c_str());
    text.append(buffer, static_cast<size_t>(got));
    if (got < static_cast<int64_t>(sizeof buffer)) break;
    if (text.size() > (size_t{1} << 24)) NotAJournal(journal);
  }
  g_sys.close(file);

  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kFirstLine) NotAJournal(journal);
  std::vector<Rename> renames;
  while (std::getline(in, line)) {
    if (line == "end") {
      // Nothing may follow the end line, not even an empty line. This is the only way out with a
      // list.
      if (in.peek() != std::char_traits<char>::eof()) NotAJournal(journal);
      return renames;
    }
    std::istringstream fields(line);
    std::string word, from, to, created, inode, extra;
    // Exactly five fields: a sixth word makes the line invalid just as a missing one does.
    if (!(fields >> word >> from >> to >> created >> inode) || word != "rename" ||
        (fields >> extra)) {
      NotAJournal(journal);
    }
    Rename r;
    char* end = nullptr;
    const long long c = std::strtoll(created.c_str(), &end, 10);
    // The number must fill its field. One too large for strtoll comes back as the limit of long
    // long, which the range test refuses too.
    if (*end != '\0' || c < INT32_MIN || c > INT32_MAX) NotAJournal(journal);
    const unsigned long long i = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0' || !Unescape(from, &r.from) || !Unescape(to, &r.to)) NotAJournal(journal);
    // A run renames only a result, by an absolute name, over the file beside it.
    if (r.to.empty() || r.to[0] != '/' || r.from != r.to + "~") NotAJournal(journal);
    r.created = static_cast<int32_t>(c);
    r.inode = static_cast<ino_t>(i);
    renames.push_back(r);
  }
  // A list cut short is refused whole, so no run carries out only the part that survived.
  NotAJournal(journal);  // no end line
}

// Safe to repeat after a crash at any step, since the journal outlives the renames. With three
// renames and a crash after the first, recovery passes over the first and performs the other two.
void FinishRenames(const std::string& journal, const std::vector<Rename>& renames,
                   bool recovering) {
  std::map<std::string, std::string> folders;  // each folder by the first file renamed there
  for (const Rename& r : renames) {
    const char* from = r.from.c_str();
    const char* to = r.to.c_str();
    // emplace keeps the first entry for a folder, so ten members in one folder cost one flush, not
    // ten.
    folders.emplace(FolderOf(r.to), r.to);
    if (recovering) {
      // A rename takes the old name away, so a missing result means that it was done, provided the
      // target now is that result.
      if (!Exists(r.from)) {
        if (!IsResult(r.to, r)) {
          FatalMessage("Can't finish %s: neither %s nor %s is the result it lists", journal.c_str(),
                       from, to);
        }
        std::printf("%s was renamed already\n", to);
        continue;
      }
      if (!IsResult(r.from, r)) {
        FatalMessage("%s is not the result that %s lists", from, journal.c_str());
      }
    } else {
      // The run still knows device and inode of what it created, so no header needs reading here.
      // 0 means that the name leads to something else, a negative state that it could not be
      // examined.
      const int state = NameState(from, r.id);
      if (state == 0) FatalMessage("%s is no longer the file this run created", from);
      if (state < 0) SystemErrorMessage("Unable to rename %s to %s", from, to);
    }
    Progress("Renaming %s to %s\n", from, to);
    std::fflush(stdout);
    if (g_sys.rename(from, to) != 0) SystemErrorMessage("Unable to rename %s to %s", from, to);
    if (recovering) std::printf("Renamed %s to %s\n", from, to);
  }
  // The renames must be durable before the journal goes. In the other order a crash could lose a
  // rename together with the only record of it.
  for (const auto& [folder, file] : folders) {
    if (!SyncFolder(file)) SystemErrorMessage("Unable to flush the folder of %s", file.c_str());
  }
  if (g_sys.remove(journal.c_str()) != 0)
    SystemErrorMessage("Unable to delete %s", journal.c_str());
  if (!SyncFolder(journal)) SystemErrorMessage("Unable to flush the folder of %s", journal.c_str());
}

}  // namespace hs::family
