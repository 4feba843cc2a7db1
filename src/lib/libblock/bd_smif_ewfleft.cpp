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

// One folder claimed (runfd, locked) under name.
void settle(smif_ewf_stage* s, const std::string& name, int runfd) {
  const std::string shown = s->dir + name;
  const std::string set = s->base + ".E01";
  smif_ewf_record rec;
  if (smif_ewf_record_read(runfd, s->leaf, &rec) != 0) {
    LOG_ERR("[%s] was left by a run for [%s], and its record cannot be read (%s): it is kept\n", shown.c_str(),
            set.c_str(), strerror(errno));
    return;
  }
  if (rec.phase == SMIF_EWF_WRITING) {
    if (smif_ewf_run_remove(s->dirfd, name, runfd, s->leaf) == 0)
      LOG_ERR("[%s] was left by a run for [%s] that was killed before its image was whole: removed\n",
               shown.c_str(), set.c_str());
    return;
  }
  if (rec.phase == SMIF_EWF_CLOSING) {
    LOG_ERR("[%s] holds the image of a run for [%s] that was killed while it closed it, which may be whole: "
            "it is kept by every later run: check it with ewfverify, then move its files or remove the folder\n",
            shown.c_str(), set.c_str());
    return;
  }
  if (rec.phase == SMIF_EWF_CLOSED) {
    LOG_ERR("[%s] holds a whole image for [%s] that could not take its names: %s\n", shown.c_str(), set.c_str(),
            smif_ewf_whole_advice(shown, s->dir, s->leaf, rec.made.size()).c_str());
    return;
  }
  // A finish that was cut: the new image was whole and closed, and its
  // run meant it to take the names.
  std::string at;
  if (smif_ewf_finish_forward(s->dirfd, runfd, &rec, &at) == 0) {
    smif_ewf_run_remove(s->dirfd, name, runfd, s->leaf);
    LOG_ERR("[%s] held the finish of an earlier run for [%s], which was cut: it is completed, and that run's "
             "image now holds the set's names\n",
             shown.c_str(), set.c_str());
    return;
  }
  const std::string why = strerror(errno);
  if (smif_ewf_finish_back(s->dirfd, runfd, &rec) == 0) {
    LOG_ERR("[%s] held the finish of an earlier run for [%s], which was cut and cannot be completed ([%s%s]: %s): "
            "the older set is back under its names, and the new image is whole in the folder: %s\n",
            shown.c_str(), set.c_str(), s->dir.c_str(), at.c_str(), why.c_str(),
            smif_ewf_whole_advice(shown, s->dir, s->leaf, rec.made.size()).c_str());
    return;
  }
  LOG_ERR("[%s] holds the finish of an earlier run for [%s], which was cut and can be neither completed ([%s%s]: "
          "%s) nor taken back (%s): it is kept as it is, and its record says where each file lies\n",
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
