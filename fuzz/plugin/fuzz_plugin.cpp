/* The libFuzzer target: every input is run through the same entry point as the corpus replay. */
#include "plugin_actions.h"

extern "C" int LLVMFuzzerInitialize (int *, char ***)
{
  plugin_actions_init ();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  plugin_actions_run (data, size);
  return 0;
}
