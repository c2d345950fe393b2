/* The tests' private bus daemon. */
#include "private_bus.h"

#include <stdexcept>

namespace test_support {

PrivateBus::PrivateBus ()
{
  /* The socket in the temporary folder (TMPDIR), not where the configuration file says: one left
   * behind by a daemon that did not stop cleanly is removed with the tests' folder. */
  daemon_ = std::make_unique<Child> (std::vector<std::string>{
      TEST_DBUS_DAEMON, "--config-file=" TEST_BUS_CONFIG,
      std::string ("--address=unix:tmpdir=") + g_get_tmp_dir (), "--nofork", "--print-address"});
  auto address = daemon_->out ().next (deadline_in ());
  if (!address.has_value () || address->empty ())
    throw std::runtime_error ("the private dbus-daemon gave no address\n" + daemon_->err ().transcript ());
  address_ = *address;
}

} // namespace test_support
