/* TLS with the broker's CA, passwords from a file or the environment, and client certificates. */
#include "mqtt_fixture.h"

#include <fstream>

using namespace e2e;

namespace {

/* A password from a file or the environment over TLS with the broker's CA. */
class MqttSecured : public MqttBridge {
protected:
  void SetUp () override
  {
    MqttBridge::SetUp ();
    start_broker ({true, false, "device7", "s3cret pass"});
    password_file_ = broker_->dir () + "/runner-password";
    std::ofstream (password_file_) << "s3cret pass\n";
    password_file_of_lines_ = broker_->dir () + "/runner-password-lines";
    std::ofstream (password_file_of_lines_) << "s3cret pass\r\n\n# the first line is the password\n";
    start_sim ();
  }

  ConsumerOptions consumer () const
  {
    ConsumerOptions options;
    options.ca_file = broker_->ca_file ();
    options.user = "device7";
    options.password = "s3cret pass";
    return options;
  }

  /* Waits until the broker has seen at least count connection attempts. */
  void expect_attempts (int count)
  {
    for (int seen = 0; seen < count; seen++)
      ASSERT_TRUE (broker_->log ().find ("New connection from 127.0.0.1", reconnect_deadline ()))
          << transcripts ();
  }

  std::string password_file_;
  std::string password_file_of_lines_;
};

TEST_F (MqttSecured, ConnectsWithTheCaAndAPasswordFromAFileOrTheEnvironment)
{
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"password file", {"--mqtt-password-file", password_file_}, {}},
      {"password file of more lines", {"--mqtt-password-file", password_file_of_lines_}, {}},
      {"environment", {}, {"CORVANE_MQTT_PASSWORD=s3cret pass"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    std::vector<std::string> options = {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->ca_file ()};
    options.insert (options.end (), c.options.begin (), c.options.end ());
    start_runner (options, c.environment);
    expect_new_subscriber_sees (expected_state (kDefaultReasons), consumer ());
    EXPECT_EQ (runner_->err ().transcript ().find ("s3cret"), std::string::npos)
        << "the password in a log line";
    runner_->signal (SIGTERM);
    (void) runner_->wait_exit (deadline_in ());
  }
}

TEST_F (MqttSecured, AWrongPasswordOrCaIsOneLineAndRetriesWithoutACrash)
{
  std::ofstream (broker_->dir () + "/wrong-password") << "guess\n";
  struct Case {
    const char *what;
    std::vector<std::string> options;
    const char *line;
  };
  const Case cases[] = {
      {"wrong password",
       {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->ca_file (), "--mqtt-password-file",
        broker_->dir () + "/wrong-password"},
       "the broker refused the connection"},
      {"wrong CA",
       {"--mqtt", url ("mqtts", "device7"), "--mqtt-ca", broker_->other_ca_file (), "--mqtt-password-file",
        password_file_},
       "certificate verify failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    start_runner (c.options, {}, false);
    expect_attempts (3);
    EXPECT_EQ (log_lines_with ("mqtt: cannot connect to 127.0.0.1:"), 1) << transcripts ();
    EXPECT_EQ (log_lines_with (c.line), 1) << transcripts ();
    /* The library's sentence is a clause of our line. */
    EXPECT_EQ (log_lines_with (".; "), 0) << transcripts ();
    /* Still running and still stopping cleanly. */
    runner_->signal (SIGTERM);
    auto status = runner_->wait_exit (deadline_in ());
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  }
}

/* A broker that asks for a client certificate of its CA: refused without one, one line and retries;
 * with the one configured, the runner publishes as ever. */
TEST_F (MqttBridge, AClientCertificateIsShownToTheBrokerThatAsksForIt)
{
  BrokerOptions options;
  options.tls = true;
  options.client_certificates = true;
  start_broker (options);
  start_sim ();
  const std::vector<std::string> with_ca = {"--mqtt", url ("mqtts"), "--mqtt-ca", broker_->ca_file ()};
  std::vector<std::string> with_cert = with_ca;
  with_cert.insert (with_cert.end (),
                    {"--mqtt-cert", broker_->client_cert_file (), "--mqtt-key", broker_->client_key_file ()});
  /* The system's CAs beside the certificate: the test broker's certificate is none of theirs. */
  std::vector<std::string> system_cas = {"--mqtt",      url ("mqtts"),
                                         "--mqtt-cert", broker_->client_cert_file (),
                                         "--mqtt-key",  broker_->client_key_file ()};
  /* mosquitto says an attempt refused in the handshake failed, one refused after it disconnected. */
  const auto attempt_ended = [&] {
    const auto deadline = reconnect_deadline ();
    while (std::optional<std::string> line = broker_->log ().next (deadline))
      if (line->find ("disconnected") != std::string::npos ||
          (line->find ("connection from") != std::string::npos && line->find ("failed") != std::string::npos))
        return true;
    return false;
  };
  for (const auto &refused : {with_ca, system_cas}) {
    start_runner (refused, {}, false);
    /* Stopped between attempts, not in one: a TLS connect (the system's CAs read anew) is not broken
     * off, and the stop does not wait for it. */
    for (int attempt = 0; attempt < 3; attempt++)
      ASSERT_TRUE (attempt_ended ()) << transcripts ();
    /* TLS 1.3 tells a missing certificate after the handshake, as an alert or, when the CONNECT
     * crossed it, as a reset: a line for each way it showed, never one per attempt. */
    const int said = log_lines_with ("mqtt: cannot connect to 127.0.0.1:");
    EXPECT_GE (said, 1) << transcripts ();
    EXPECT_LE (said, 2) << transcripts ();
    EXPECT_EQ (log_lines_with ("TLS files"), 0) << transcripts ();
    auto status = runner_->terminate ();
    ASSERT_TRUE (status.has_value ());
    EXPECT_TRUE (WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << transcripts ();
  }
  EXPECT_EQ (log_lines_with ("certificate verify failed"), 1) << "the system's CAs do not know the broker";

  start_runner (with_cert);
  ConsumerOptions consumer;
  consumer.ca_file = broker_->ca_file ();
  consumer.cert_file = broker_->client_cert_file ();
  consumer.key_file = broker_->client_key_file ();
  expect_new_subscriber_sees (expected_state (kDefaultReasons), consumer);
}

} // namespace
