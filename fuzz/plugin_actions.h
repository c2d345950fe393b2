/* The fuzzer's entry point, shared by the libFuzzer target and the corpus replay: one input is a
 * sequence of host actions against the plugin and the recording fake, with the invariants checked
 * after each action. A broken invariant aborts with a message naming it. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Once per process, before the first input: makes criticals fatal. */
void plugin_actions_init ();

/* Runs one input from a fresh fake and a fresh plugin, and destroys the plugin at the end. */
void plugin_actions_run (const uint8_t *data, size_t size);
