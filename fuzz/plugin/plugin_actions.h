/* The fuzzer's entry point, shared by the libFuzzer target and the corpus replay: one input is a
 * sequence of host actions against the plugin and the recording fake, with the invariants checked
 * after each action. A broken invariant aborts with a message naming it. */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

/* Once per process, before the first input: makes criticals fatal. */
void plugin_actions_init ();

/* Runs one input from a fresh fake and a fresh plugin, and destroys the plugin at the end. */
void plugin_actions_run (const uint8_t *data, size_t size);

/* A value of the given definite type from raw serialised bytes, in normal form. The bytes are read
 * as little-endian on every machine, so that an input means the same on every architecture (the
 * corpus was made on little-endian ones). Returns a floating reference. */
GVariant *plugin_actions_raw_variant (const char *type, const void *data, size_t size);
