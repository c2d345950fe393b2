/* The broker settings: the URL as the option takes it. */
#include "mqtt_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

TEST (MqttUrl, ParsesTheFormsThatTheOptionTakes)
{
  struct Case {
    const char *url;
    bool tls;
    const char *user;
    std::vector<MqttBroker> brokers;
    const char *prefix;
  };
  const Case cases[] = {
      {"mqtt://broker/site", false, "", {{"broker", 1883}}, "site"},
      {"mqtts://broker/site", true, "", {{"broker", 8883}}, "site"},
      {"mqtt://10.0.0.2:1884/site/device-7/", false, "", {{"10.0.0.2", 1884}}, "site/device-7"},
      {"mqtts://dev%40fleet@[::1]:8884/a/b/c", true, "dev@fleet", {{"::1", 8884}}, "a/b/c"},
      /* A list: one user for all, each broker with its port or the scheme's. */
      {"mqtt://a,b:1884,[fd00::2]/site", false, "", {{"a", 1883}, {"b", 1884}, {"fd00::2", 1883}}, "site"},
      {"mqtts://dev@[::1]:8884,n2.example:8885/x", true, "dev", {{"::1", 8884}, {"n2.example", 8885}}, "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.url);
    MqttUrl url;
    g_autoptr (GError) error = nullptr;
    ASSERT_TRUE (mqtt_url_parse (c.url, url, &error)) << error->message;
    EXPECT_EQ (url.tls, c.tls);
    EXPECT_EQ (url.user, c.user);
    ASSERT_EQ (url.brokers.size (), c.brokers.size ());
    for (size_t i = 0; i < c.brokers.size (); i++) {
      EXPECT_EQ (url.brokers[i].host, c.brokers[i].host) << i;
      EXPECT_EQ (url.brokers[i].port, c.brokers[i].port) << i;
    }
    EXPECT_EQ (url.prefix, c.prefix);
  }
}

/* What the runner prints back parses to the same settings; the user is escaped, so that none of
 * its characters is taken for the URL's own. */
TEST (MqttUrl, TheWrittenFormParsesBackToTheSame)
{
  struct Case {
    const char *url;
    const char *written;
  };
  const Case cases[] = {
      {"mqtt://broker:1883/site/", "mqtt://broker/site"},
      {"mqtts://a%40b%3Ac%2C%2Fd%25@[::1],h:2/p/q", "mqtts://a%40b%3Ac%2C%2Fd%25@[::1],h:2/p/q"},
      {"mqtt://%C3%A9t%C3%A9@[host]:5,h:1883/caf\xc3\xa9", "mqtt://%C3%A9t%C3%A9@host:5,h/caf\xc3\xa9"},
      {"mqtt://a@b@c/x,y:z@w", "mqtt://a%40b@c/x,y:z@w"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.url);
    MqttUrl url;
    g_autoptr (GError) error = nullptr;
    ASSERT_TRUE (mqtt_url_parse (c.url, url, &error)) << error->message;
    std::string written = mqtt_url_to_string (url);
    EXPECT_EQ (written, c.written);
    MqttUrl again;
    ASSERT_TRUE (mqtt_url_parse (written.c_str (), again, &error)) << error->message;
    EXPECT_TRUE (again == url);
  }
}

TEST (MqttUrl, RefusesWhatCannotWorkWithoutRepeatingTheUrl)
{
  const char *const bad[] = {
      "broker/site",
      "mqtt://",
      "mqtt:///site",
      "mqtt://broker",
      "mqtt://broker/",
      "mqtt://broker:0/x",
      "mqtt://broker:1x/x",
      "mqtt://[::1/x",
      "mqtt://b/$SYS",
      "mqtt://b/a/+/c",
      "mqtt://b/a#",
      "mqtt://b//a",
      "mqtt://@b/x",
      "mqtt://u:secret@b/x",
      "mqtt://b/a?retain=1",
      "mqtt://b/a\u0085b",
      "mqtt://b/a&b",
      "ws://b/x",
      /* An empty level at the end (one / is the URL's) or a prefix of none. */
      "mqtt://b/a//",
      "mqtt://b//",
      /* An empty broker in the list. */
      "mqtt://a,,b/x",
      "mqtt://a,/x",
      "mqtt://,a/x",
      "mqtt://u@,a/x",
      "mqtt://a,b:0/x",
      "mqtt://a,[::1/x",
  };
  for (const char *text : bad) {
    SCOPED_TRACE (text);
    MqttUrl url;
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (mqtt_url_parse (text, url, &error));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (strstr (error->message, "secret"), nullptr) << error->message;
  }
}

/* MQTT 3.1.1 has every broker take 1 to 23 letters and digits; some refuse anything else. */
TEST (MqttClientId, IsAtMost23LettersAndDigitsAndDiffersPerPrefix)
{
  const char *const prefixes[] = {"site/device-7", "site/device-8", "a",
                                  "a/very/long/prefix/of/many/levels/x", "Zürich"};
  std::set<std::string> ids;
  for (const char *prefix : prefixes) {
    SCOPED_TRACE (prefix);
    const std::string id = mqtt_default_client_id (prefix);
    EXPECT_GE (id.size (), 1u);
    EXPECT_LE (id.size (), 23u) << id;
    for (char c : id)
      EXPECT_TRUE (g_ascii_isalnum (c)) << id;
    EXPECT_EQ (mqtt_default_client_id (prefix), id) << "the same on every run";
    ids.insert (id);
  }
  EXPECT_EQ (ids.size (), G_N_ELEMENTS (prefixes));
}

} // namespace
