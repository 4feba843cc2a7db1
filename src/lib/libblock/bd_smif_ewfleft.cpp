// What earlier runs for a set left in its directory, dealt with at the
// start of the next run for it: a folder no living run holds and that a
// run marked as its own for this set is removed when its image was never
// closed, kept when it holds a whole image, and its finish completed (or
// taken back) when the finish was cut. Any other directory under such a
// name (another user's rename of one of ours into it, say) is left alone.
// Each step is said on a line the user sees by default: files go, or are
// kept for the user to deal with.
#define LOG_TAG "block2"

#include <unistd.h>

#include <cerrno>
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
  // run meant it to take the names; or one done whose older parts stayed.
  const bool done = rec.phase == SMIF_EWF_DONE;
  const std::string shown = told(s, name, runfd);
  std::string at;
  if (smif_ewf_finish_forward(s->dirfd, runfd, &rec, &at, s->dir + name) == 0) {
    const bool removed = smif_ewf_run_remove(s->dirfd, name, runfd, s->leaf, s->dir + name) == 0;
    smif_ewf_tell("warning: %s held the finish of an earlier run for [%s], which was cut: it is completed, and "
                  "that run's image holds the set's names%s\n",
                  shown.c_str(), set.c_str(),
                  !done        ? ""
                  : removed ? " (the older image's parts left there are removed)"
                            : " (the older image's parts left there could not be removed: they stay there)");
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

}  // namespace

void smif_ewf_clear_left(smif_ewf_stage* s) {
  try {
    const std::string prefix = "." + s->leaf + ".E01.zqdd-";
    std::vector<std::string> found;
    const auto run_folder = [&](const char* n) { return strncmp(n, prefix.c_str(), prefix.size()) == 0; };
    if (smif_dir_names(s->dirfd, run_folder, &found) != 0) return;
    for (const std::string& name : found) {
      int runfd = -1;
      if (smif_ewf_run_claim(s, name.c_str(), &runfd) != 0) {
        LOG_DBG("[%s%s] is no folder of a run for this set that ended: left alone\n", s->dir.c_str(), name.c_str());
        continue;
      }
      settle(s, name, runfd);
      close(runfd);
    }
  } catch (const std::bad_alloc&) {
  }
}
