/* Replays corpus files (or every file of the directories named) through a fuzz target's entry points,
 * so that its corpus is a regression test in every build, with or without libFuzzer. */
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The arguments are first expanded by collect into one flat list, and only then is each file read
// whole and handed to the target, in list order. One initialisation serves the whole run, so state
// the target keeps carries over between inputs.
extern "C" int LLVMFuzzerInitialize (int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

namespace {

void collect (const char *path, std::vector<std::string> &files)
{
  // A path that does not exist also lands here, so it is the read in main that reports it and ends
  // the run with 1.
  if (!g_file_test (path, G_FILE_TEST_IS_DIR)) {
    files.emplace_back (path);
    return;
  }
  g_autoptr (GDir) dir = g_dir_open (path, 0, nullptr);
  const char *name;
  std::vector<std::string> names;
  while (dir != nullptr && (name = g_dir_read_name (dir)) != nullptr)
    names.emplace_back (name);
  // GLib returns directory entries in arbitrary order; sorting keeps the replay order repeatable.
  std::sort (names.begin (), names.end ());
  for (const auto &n : names) {
    g_autofree char *child = g_build_filename (path, n.c_str (), nullptr);
    collect (child, files);
  }
}

} // namespace

int main (int argc, char **argv)
{
  if (argc < 2) {
    fprintf (stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  // Runs before the paths are read, since the target may alter argc and argv through these
  // pointers.
  LLVMFuzzerInitialize (&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++)
    collect (argv[i], files);
  if (files.empty ()) {
    fprintf (stderr, "no input files\n");
    return 1;
  }
  for (const auto &file : files) {
    printf ("%s\n", file.c_str ());
    // Flushed so that the last name printed identifies the input if the target aborts.
    fflush (stdout);
    g_autofree char *contents = nullptr;
    gsize size = 0;
    g_autoptr (GError) error = nullptr;
    if (!g_file_get_contents (file.c_str (), &contents, &size, &error)) {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
    LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t *> (contents), size);
  }
  printf ("replayed %zu inputs\n", files.size ());
  return 0;
}
