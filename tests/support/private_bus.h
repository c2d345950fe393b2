/* A private bus: a dbus-daemon of the test's own (tests/support/private-bus.conf: everyone may own
 * and send anything), its socket in the temporary folder (TMPDIR), started and stopped by pid. */
#pragma once

#include "child.h"

#include <memory>
#include <string>

namespace test_support {

class PrivateBus {
public:
  /* Up once it has said its address; a daemon that does not start is a std::runtime_error. */
  PrivateBus ();
  const std::string &address () const { return address_; }
  /* SIGTERM by pid and a wait: the bus goes away under its clients. */
  void stop () { daemon_.reset (); }
  /* What the daemon writes on standard error. */
  LineStream &log () { return daemon_->err (); }

private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

} // namespace test_support

/* The private bus of a test program linked with test_support_private_bus_main
 * (private_bus_main.cpp), up before any test; its address. */
const char *test_bus_address ();
