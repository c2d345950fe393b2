/* The tests' scratch folders. */
#include "scratch_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace test_support {

ScratchDir::ScratchDir ()
{
  // A failure here does not throw: path_ stays empty, and the destructor takes that as its sign
  // that there is no folder to remove.
  g_autoptr (GError) error = nullptr;
  g_autofree char *path = g_dir_make_tmp ("radar-test-XXXXXX", &error);
  if (path == nullptr)
    g_critical ("cannot make a scratch folder: %s", error->message);
  else
    path_ = path;
}

namespace {

/* Folders inside too: a broker's store is a tree. Symbolic links are removed, never followed. */
void remove_tree (const std::string &path)
{
  // A folder that cannot be opened gives a null dir, which skips the loop; the removal of the
  // folder itself is still tried.
  g_autoptr (GDir) dir = g_dir_open (path.c_str (), 0, nullptr);
  for (const char *name; dir != nullptr && (name = g_dir_read_name (dir)) != nullptr;) {
    g_autofree char *child = g_build_filename (path.c_str (), name, nullptr);
    // G_FILE_TEST_IS_DIR looks through links, so a link to a folder passes it; the second test
    // sends such a link to g_unlink.
    if (g_file_test (child, G_FILE_TEST_IS_DIR) && !g_file_test (child, G_FILE_TEST_IS_SYMLINK))
      remove_tree (child);
    else
      (void) g_unlink (child);
  }
  (void) g_rmdir (path.c_str ());
}

} // namespace

ScratchDir::~ScratchDir ()
{
  if (!path_.empty ())
    remove_tree (path_);
}

std::string ScratchDir::file (const char *name) const
{
  g_autofree char *path = g_build_filename (path_.c_str (), name, nullptr);
  return path;
}

std::string ScratchDir::write (const char *name, const std::string &text) const
{
  std::string path = file (name);
  g_autoptr (GError) error = nullptr;
  // The length is given, so text with zero bytes inside is written whole.
  if (!g_file_set_contents (path.c_str (), text.c_str (), static_cast<gssize> (text.size ()), &error))
    g_critical ("cannot write %s: %s", path.c_str (), error->message);
  return path;
}

} // namespace test_support
