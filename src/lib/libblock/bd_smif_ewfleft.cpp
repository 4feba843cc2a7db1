// What earlier runs for a set left in its directory, dealt with at the
// start of the next run for it: a folder no living run holds and that a
// run marked as its own for this set is removed when its image was never
// closed, kept when it holds a whole image, and its finish completed (or
// taken back) when the finish was cut. A folder a run was killed in as it
// made it (before its mark was whole) is removed, or named when it cannot
// be. Any other directory under such a name (another user's rename of one
// of ours into it, say) is left alone. Each step is said on a line the
// user sees by default: files go, or are kept for the user to deal with.
#define LOG_TAG "block2"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "liblog/log2.h"

namespace {

// The folder as the user is told of it: its name while that still leads to
// it, else that it was moved.
std::string told(const smif_ewf_stage* s, const std::string& name, int runfd) {
  bool moved = false;
  const std::string where = smif_ewf_folder_where(s->dirfd, s->dir, name, runfd, &moved);
  return moved ? "a folder of a run's (" + smif_ewf_moved_text(where) + ")" : "[" + where + "]";
}

// A whole image the folder keeps: what happened, and what to do.
void keep(const smif_ewf_stage* s, const std::string& name, int runfd, const smif_ewf_record& rec, const char* how) {
  const std::string set = s->base + ".E01";
  bool moved = false;
  const std::string where = smif_ewf_folder_where(s->dirfd, s->dir, name, runfd, &moved);
  if (moved) {
    smif_ewf_tell("warning: a folder holding a whole image for [%s] %s: %s\n", set.c_str(), how,
                  smif_ewf_moved_text(where).c_str());
    return;
  }
  smif_ewf_tell("warning: [%s] holds a whole image for [%s] %s: %s\n", where.c_str(), set.c_str(), how,
                smif_ewf_whole_advice(where, s->dir, s->leaf, rec.made.size()).c_str());
}

// One folder claimed (runfd, locked) under name.
void settle(smif_ewf_stage* s, const std::string& name, int runfd) {
  const std::string set = s->base + ".E01";
  smif_ewf_record rec;
  if (smif_ewf_record_read(runfd, s->leaf, &rec) != 0) {
    smif_ewf_tell("warning: %s was left by a run for [%s], and its record cannot be read (%s): it is kept\n",
                  told(s, name, runfd).c_str(), set.c_str(), strerror(errno));
    return;
  }
  if (rec.phase == SMIF_EWF_WRITING) {
    const std::string shown = told(s, name, runfd);
    if (smif_ewf_run_remove(s->dirfd, name, runfd, s->leaf, s->dir + name) == 0)
      smif_ewf_tell("warning: %s was left by a run for [%s] that was killed before its image was whole: removed\n",
                    shown.c_str(), set.c_str());
    return;
  }
  if (rec.phase == SMIF_EWF_CLOSING) {
    smif_ewf_tell("warning: %s holds the image of a run for [%s] that was killed while it closed it, which may be "
                  "whole: it is kept by every later run: check it with ewfverify, then move its files or remove "
                  "the folder\n",
                  told(s, name, runfd).c_str(), set.c_str());
    return;
  }
  if (rec.phase == SMIF_EWF_KEPT) {
    keep(s, name, runfd, rec, "that could not take its names");
    return;
  }
  // Closed, or a finish that moved nothing yet: the run ended (killed, or
  // unable to write its record) before its image took the set's names.
  if (rec.phase == SMIF_EWF_CLOSED || (rec.phase == SMIF_EWF_FINISHING &&
                                       !smif_ewf_finish_begun(s->dirfd, runfd, rec))) {
    keep(s, name, runfd, rec, "whose run ended before its finish moved any file (it was killed, or its record "
                              "could not be written)");
    return;
  }
  // A finish that was cut: the new image was whole and closed, and its
  // run meant it to take the names; or one that had completed, and only
  // the removal of the older parts was cut or failed.
  const bool done = rec.phase == SMIF_EWF_DONE;
  const std::string shown = told(s, name, runfd);
  std::string at;
  if (smif_ewf_finish_forward(s->dirfd, runfd, &rec, &at, s->dir + name) == 0) {
    const bool removed = smif_ewf_run_remove(s->dirfd, name, runfd, s->leaf, s->dir + name) == 0;
    if (done)
      smif_ewf_tell("warning: %s held parts of the older image that an earlier run for [%s] replaced: its finish "
                    "had completed (its image holds the set's names) and only their removal was cut or failed; %s\n",
                    shown.c_str(), set.c_str(),
                    removed ? "they are removed now" : "they could not be removed now either: they stay there");
    else
      smif_ewf_tell("warning: %s held the finish of an earlier run for [%s], which was cut: it is completed, and "
                    "that run's image holds the set's names\n",
                    shown.c_str(), set.c_str());
    return;
  }
  const std::string why = strerror(errno);
  if (smif_ewf_finish_back(s->dirfd, runfd, &rec) == 0 || !smif_ewf_finish_begun(s->dirfd, runfd, rec)) {
    const std::string how = "whose finish was cut and could not be completed ([" + s->dir + at + "]: " + why +
                            "); the older set is back under its names";
    rec.phase = SMIF_EWF_KEPT;
    smif_ewf_record_write(runfd, rec);
    keep(s, name, runfd, rec, how.c_str());
    return;
  }
  smif_ewf_tell("warning: %s holds the finish of an earlier run for [%s], which was cut and can be neither "
                "completed ([%s%s]: %s) nor taken back (%s): it is kept as it is, and its record says where each "
                "file lies\n",
                shown.c_str(), set.c_str(), s->dir.c_str(), at.c_str(), why.c_str(), strerror(errno));
}

// A folder a run began under name and never marked whole (fd holds it, or
// only leads to it when this user cannot look into it).
void unmade(const smif_ewf_stage* s, const std::string& name, int fd) {
  const std::string set = s->base + ".E01";
  const std::string shown = s->dir + name;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const bool token = smif_ewf_token_owner(st.st_uid);
  // An empty folder of root's is what root's own directory renamed there
  // looks like as well: taken for a killed run's only where root's runs
  // accept such a folder as their own.
  if (!token && st.st_uid == 0 && s->told != SMIF_EWF_TOLD_ALONE && s->told != SMIF_EWF_TOLD_CHECKS &&
      smif_ewf_dir_empty(fd)) {
    smif_ewf_tell("warning: [%s] is an empty folder of root's under the name of a run folder for [%s], without a "
                  "run's mark: a run killed as it made its folder may have left it, or someone who may rename "
                  "names there put it there; it is left alone (remove it once no one needs it)\n",
                  shown.c_str(), set.c_str());
    return;
  }
  const int rc = smif_ewf_unmade_remove(s->dirfd, name, fd, shown);
  if (rc == 0) {
    smif_ewf_tell("warning: [%s] was left by a run for [%s] that was killed as it made its folder: removed\n",
                  shown.c_str(), set.c_str());
    return;
  }
  if (rc > 0 || errno == ESTALE) return;  // said, or moved away meanwhile
  char owner[160] = "";
  if (token)
    snprintf(owner, sizeof owner, " (its owner, user id %u, is no account's: root's runs make their folders so)",
             static_cast<unsigned>(st.st_uid));
  smif_ewf_tell("warning: [%s] was left by a run for [%s] that was killed as it made its folder%s: it could not "
                "be removed (%s)%s\n",
                shown.c_str(), set.c_str(), owner, strerror(errno),
                token && geteuid() != 0 ? "; the next run of root's for the set removes it" : "");
}

// A directory under a run folder's name that is another account's: a run
// of theirs left it (killed, or still at work), or it was put there. It is
// theirs to remove, and said once, unless a run is seen at work in it.
void foreign(const smif_ewf_stage* s, const std::string& name) {
  struct stat st;
  if (fstatat(s->dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid == geteuid())
    return;
  const int fd = openat(s->dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const bool at_work = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (at_work) return;
  }
  smif_ewf_tell("warning: [%s%s] has the name of a run folder for [%s.E01] and is another account's (user id %u): "
                "a run of that account's left it, killed or still at work, or someone who may rename names there "
                "put it there; it is left alone (that account's next run for the set removes a folder its killed "
                "run left)\n",
                s->dir.c_str(), name.c_str(), s->base.c_str(), static_cast<unsigned>(st.st_uid));
}

}  // namespace

void smif_ewf_clear_left(smif_ewf_stage* s) {
  try {
    const std::string prefix = smif_ewf_stage_prefix(s->leaf);
    std::vector<std::string> found;
    const auto run_folder = [&](const char* n) { return strncmp(n, prefix.c_str(), prefix.size()) == 0; };
    if (smif_dir_names(s->dirfd, run_folder, &found) != 0) return;
    for (const std::string& name : found) {
      if (name == s->stage) continue;
      // Put under the name of a folder this run made, as it made it: left
      // as it is, as the run left it then.
      if (std::find(s->replaced.begin(), s->replaced.end(), name) != s->replaced.end()) {
        LOG_DBG("[%s] was put under the name of a folder this run made: left alone\n",
                smif_ewf_path_shown(s->dir + name).c_str());
        continue;
      }
      int runfd = -1;
      const int claimed = smif_ewf_run_claim(s, name.c_str(), &runfd);
      if (claimed == 1) {
        LOG_DBG("[%s] is no folder of a run for this set that ended: left alone\n",
                smif_ewf_path_shown(s->dir + name).c_str());
        foreign(s, name);
        continue;
      }
      if (claimed == 0)
        settle(s, name, runfd);
      else
        unmade(s, name, runfd);
      close(runfd);
    }
  } catch (const std::bad_alloc&) {
  }
}
