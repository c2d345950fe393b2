/* The tests' scratch folders. */
#include "scratch_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace test_support {

ScratchDir::ScratchDir ()
{
  g_autoptr (GError) error = nullptr;
  g_autofree char *path = g_dir_make_tmp ("radar-test-XXXXXX", &error);
  if (path == nullptr)
    g_critical ("cannot make a scratch folder: %s", error->message);
  else
    path_ = path;
}

ScratchDir::~ScratchDir ()
{
  if (path_.empty ())
    return;
  g_autoptr (GDir) dir = g_dir_open (path_.c_str (), 0, nullptr);
  for (const char *name; dir != nullptr && (name = g_dir_read_name (dir)) != nullptr;)
    (void) g_unlink (file (name).c_str ());
  (void) g_rmdir (path_.c_str ());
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
  if (!g_file_set_contents (path.c_str (), text.c_str (), static_cast<gssize> (text.size ()), &error))
    g_critical ("cannot write %s: %s", path.c_str (), error->message);
  return path;
}

} // namespace test_support
