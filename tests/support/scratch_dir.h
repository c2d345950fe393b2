/* A folder of its own for the files a test writes, under the temporary folder (TMPDIR, which
 * scripts/test points into build/), removed with what is in it (folders too) when the object goes. */
#pragma once

#include <string>

namespace test_support {

class ScratchDir {
public:
  ScratchDir ();
  ~ScratchDir ();
  ScratchDir (const ScratchDir &) = delete;
  ScratchDir &operator= (const ScratchDir &) = delete;

  const std::string &path () const { return path_; }
  /* The path of the named file in the folder. */
  std::string file (const char *name) const;
  /* Writes text to the named file and returns its path; a file that cannot be written is a
   * critical. */
  std::string write (const char *name, const std::string &text) const;

private:
  std::string path_;
};

} // namespace test_support
