// The temporary models folder is the one models folder the user did not
// choose: any user of the machine can take its name first, or plant a set
// folder in it while it is open to others. Every use of a set folder there
// (readiness, disk use, the engine's model files, preparation, download,
// delete) passes this one check first; a folder the user chose always passes.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace corvalent {

enum class FolderUse {
  Existing,  // a missing folder passes: there is nothing in it to use
  Create,    // a missing temporary models folder is made first, mode 0700
};

// Whether the set folder `set_dir` may be used. Outside the temporary models
// folder (fallback_models_dir) always. Inside it only when that folder is a
// real folder of this user's (not a link), private to the user (one of ours
// that is open to others is put back to 0700, the one change made), and
// `set_dir`, when it exists, a real folder of this user's, not a link.
// The error names the folder refused: "Failed to create model directory:
// <folder> is a symbolic link, not a folder; remove it or set
// CORVALENT_MODELS_DIR" (or "is not a folder", or "belongs to another user"),
// or the operating system's text when the folder cannot be read or made.
Status check_set_folder(const std::filesystem::path& set_dir, FolderUse use = FolderUse::Existing);

}  // namespace corvalent
