/* The private bus of a test program linked with test_support_private_bus_main
 * (private_bus_main.cpp): started by main() before any test. */
#pragma once

/* Its address. */
const char *test_bus_address ();
